/*
 * Derives the two keys of a service name and deletes the filters that carry both. OpenForCleanup
 * computes the keys and opens the session, Clear lists and deletes inside one transaction, and
 * Close or the destructor ends the session. The engine is held by reference and must outlive the
 * guard.
 */
#include "tools/stale-service-sweep/wfp.h"

#include <algorithm>

#include "tools/stale-service-sweep/constants.h"
#include "tools/stale-service-sweep/sha256.h"

namespace sweep::wfp {

Guid Key(std::string_view name, std::string_view kind) {
  std::string input;
  input.reserve(kKeyContext.size() + name.size() + kind.size() + 2);
  input.append(kKeyContext);
  input.push_back('\0');
  input.append(name);
  input.push_back('\0');
  input.append(kind);
  auto digest = sha256(input);
  Guid guid;
  std::copy_n(digest.begin(), guid.bytes.size(), guid.bytes.begin());
  return guid;
}

Result<std::unique_ptr<Guard>> Guard::OpenForCleanup(FilterEngine& api, std::string name) {
  std::unique_ptr<Guard> guard(new Guard(api, std::move(name)));
  guard->provider_ = Key(guard->tenant_, kProviderKind);
  guard->layer_ = Key(guard->tenant_, kSublayerKind);
  EngineSession session;
  session.display_name = std::string(kSessionDisplayName);
  session.txn_wait_timeout_ms = kTxnWaitTimeoutMs;
  EngineHandle engine = 0;
  // On failure engine_ is still 0, so destroying the guard closes nothing.
  if (auto status = api.engine_open(session, &engine); status != 0) return fail(status);
  guard->engine_ = engine;
  return guard;
}

void Guard::Close() {
  if (engine_ == 0) return;
  (void)api_.engine_close(engine_);  // nothing to do about a failed close
  engine_ = 0;
}

Status Guard::Clear() {
  // Held for the whole transaction, so two Clear calls on one guard cannot interleave on its
  // session.
  std::lock_guard lock(mu_);
  return transaction([this] { return deleteOwned(); });
}

// A failed begin returns without an abort, as there is no transaction to undo. A failed step or
// commit is aborted, and the caller gets that first error, not the abort's status.
template <class Step>
Status Guard::transaction(Step&& step) {
  if (auto status = api_.transaction_begin(engine_, 0); status != 0) return fail(status);
  if (auto done = step(); !done) {
    (void)api_.transaction_abort(engine_);
    return done;
  }
  if (auto status = api_.transaction_commit(engine_); status != 0) {
    (void)api_.transaction_abort(engine_);
    return fail(status);
  }
  return {};
}

Status Guard::deleteOwned() {
  // The listing is complete and its handle destroyed before the first deletion, so deleting cannot
  // disturb the enumeration.
  auto rules = owned();
  if (!rules) return std::unexpected(rules.error());
  for (const auto& rule : *rules)
    if (auto status = api_.filter_delete_by_key(engine_, rule.key); status != 0) return fail(status);
  return {};
}

Result<std::vector<ownedRule>> Guard::owned() {
  EnumHandle handle = 0;
  if (auto status = api_.filter_create_enum_handle(engine_, &handle); status != 0) return fail(status);
  // Declared only after the handle exists, so a failed create destroys nothing while every later
  // return does.
  struct Destroy {
    FilterEngine& api;
    EngineHandle engine;
    EnumHandle handle;
    ~Destroy() { (void)api.filter_destroy_enum_handle(engine, handle); }
  } destroy{api_, engine_, handle};

  std::vector<ownedRule> rules;
  for (;;) {
    FilterArray* batch = nullptr;
    std::uint32_t count = 0;
    if (auto status = api_.filter_enum(engine_, handle, kFilterEnumBatch, &batch, &count); status != 0) {
      // The batch is handed back on all three paths: failure, end of listing and after use.
      api_.free_memory(&batch);
      return fail(status);
    }
    // Only an empty batch ends the listing; a short one may be followed by more.
    if (count == 0 || batch == nullptr) {
      api_.free_memory(&batch);
      return rules;
    }
    for (std::uint32_t i = 0; i < count && i < batch->entries.size(); ++i) {
      const auto& entry = batch->entries[i];
      // A filter without a provider is skipped before its key is compared.
      if (entry.provider_key && *entry.provider_key == provider_ && entry.sublayer_key == layer_)
        rules.push_back(ownedRule{entry.filter_key});
    }
    api_.free_memory(&batch);
  }
}

}  // namespace sweep::wfp
