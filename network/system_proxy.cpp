/*
 * Takes over the current user's proxy, re-applies it while the guard is active, and gives it back.
 * The recovery record is written before the registry is changed and removed only after the
 * registry has been dealt with, so an interruption leaves enough to undo the change. Registry and
 * record are used under the proxy lock; where the engine lock is needed too, it is taken first.
 * Guarded work also carries the guard's generation and rechecks it between steps: once it no
 * longer matches, the work stops and reports success without going on.
 */
#include "network/system_proxy.h"

#include <fmt/format.h>

#include "network/constants.h"
#include "network/guard_state.h"

namespace network {
namespace {

constexpr const char* kOnlyCurrentUser = "Windows 仅支持当前用户代理";
constexpr const char* kGuardNoKernel = "本地代理内核未运行，未执行代理守护";
constexpr const char* kGuardPortNotReady = "本地代理端口未就绪，未执行代理守护";
constexpr const char* kGuardNoRecord = "缺少代理恢复记录，未执行代理守护";
constexpr const char* kStartKernelFirst = "请先启动线路内核";
constexpr const char* kPortNotReady = "本地代理端口未就绪";
constexpr const char* kCannotDropStale = "无法解除旧代理恢复记录";
constexpr const char* kRecordPending = "代理恢复记录仍有未完成的操作，请先恢复原代理";
constexpr const char* kStillPointsToOldPort = "仍有系统代理指向原客户端端口，请先恢复原代理";
constexpr const char* kGuardPending = "代理守护仍有未完成的恢复记录，请先恢复原代理";
constexpr const char* kChangedByOthers = "系统代理已被其他程序修改，未覆盖；请检查代理后解除恢复记录";
constexpr const char* kStillPointsHere = "系统代理仍指向本客户端，请先恢复原代理";

// The three values are written one after another, so a client that dies between two writes
// leaves each of them either as the user had it or as the client was writing it. Such a state is
// the client's own, not another program's: every compared field equals the user's side
// (`original`) or the client's side (`owned`, or the owned state a pending re-apply replaced),
// and at least one comes from the client's side.
bool half_written_by_client(const Snapshot& now, const Journal& r) {
  bool from_client = false;
  // Takes a pointer to a Snapshot field, so one rule serves three fields. Say the user had 0 and
  // corp:80, and the client died after writing the server: enabled matches `original`, server
  // matches `owned` and sets from_client, and the absent script matches `original`, so the state
  // counts as the client's.
  auto from_either_side = [&](auto field) {
    // The user's side is tried first, so a value that is equal on both sides is no evidence of the
    // client. A state identical to `original` therefore answers false in the end.
    if (now.*field == r.original.*field) return true;
    if (now.*field == r.owned.*field || (r.pending && now.*field == r.pending->previous_owned.*field)) {
      from_client = true;
      return true;
    }
    return false;
  };
  bool mixed = from_either_side(&Snapshot::enabled) && from_either_side(&Snapshot::server) &&
               from_either_side(&Snapshot::pac);
  return mixed && from_client;
}

}  // namespace

nlohmann::ordered_json system_proxy_status_json(const SystemProxyStatus& status) {
  nlohmann::ordered_json o = nlohmann::ordered_json::object();
  o["active"] = status.active;
  o["recovery"] = status.recovery;
  o["service"] = status.service;
  o["conflict"] = status.conflict;
  o["guardEnabled"] = status.guard_enabled;
  return o;
}

// Decides what a new takeover does with a record it finds. Keep means that the registry already
// holds both the recorded state and today's target, so there is nothing to write.
base::Result<TakeoverVerdict> check_takeover_journal(const Snapshot& current, const Journal& journal) {
  if (journal.pending) return base::fail(kRecordPending);
  if (proxy_state_eq(current, journal.owned) && proxy_state_eq(current, client_proxy_target(current)))
    return TakeoverVerdict::kKeep;
  if (snapshot_eq(current, journal.original) || !shares_proxy_endpoint(current, journal.owned))
    return TakeoverVerdict::kReplace;
  return base::fail(kStillPointsToOldPort);
}

// An inactive guard is never current, even if the number still matches.
bool SystemProxy::current(std::uint64_t generation) {
  auto s = proxy_guard_status(guard_);
  return s.active && s.generation == generation;
}

bool SystemProxy::kernel_running(bool hosted) { return hosted || kernel_.local_kernel_running(); }

base::Status SystemProxy::set(std::string_view service, bool enabled) {
  // The front end's restore action names no service; there is only the one, so a restore without
  // a name means it rather than being refused and leaving the proxy taken over.
  bool known = service == kCurrentUserService || (!enabled && service.empty());
  if (!known) return base::fail(kOnlyCurrentUser);
  // This look at the guard happens without a lock, so guarded_reapply has to check again once it
  // holds the locks.
  if (enabled && proxy_guard_status(guard_).active) return guarded_reapply();
  if (!enabled) {
    auto engine = kernel_.lock_engine_state();
    std::lock_guard proxy(proxy_runtime_.lock);
    // The guard goes off before the registry is put back, so guarded work that is waiting for the
    // lock finds itself outdated and does not take the proxy over again.
    disable_proxy_guard(guard_);
    return restore();
  }
  return fresh_takeover();
}

base::Status SystemProxy::guarded_reapply() {
  // Read before waiting for the locks and compared after getting them. If the guard was switched
  // off or restarted meanwhile, the call ends without writing.
  std::uint64_t generation = proxy_guard_status(guard_).generation;
  bool hosted = kernel_.hosted_session();
  auto engine = kernel_.lock_engine_state();
  std::lock_guard proxy(proxy_runtime_.lock);
  if (!current(generation)) return {};
  // Without a running kernel and a ready port, the user's programs would be sent to an address
  // where nothing answers.
  if (!kernel_running(hosted)) return base::fail(kGuardNoKernel);
  if (!kernel_.proxy_port_ready()) return base::fail(kGuardPortNotReady);
  auto record = TRY(journal_.load());
  // Without a record the user's original settings are unknown, and a re-apply could not be undone.
  if (!record) return base::fail(kGuardNoRecord);
  auto now = TRY(read_registry_proxy_state(registry_));
  return apply_takeover(*record, now, generation);
}

base::Status SystemProxy::fresh_takeover() {
  bool hosted = kernel_.hosted_session();
  auto engine = kernel_.lock_engine_state();
  std::lock_guard proxy(proxy_runtime_.lock);
  if (!kernel_running(hosted)) return base::fail(kStartKernelFirst);
  if (!kernel_.proxy_port_ready()) return base::fail(kPortNotReady);
  auto now = TRY(read_registry_proxy_state(registry_));
  auto record = TRY(journal_.load());
  if (record) {
    auto verdict = TRY(check_takeover_journal(now, *record));
    if (verdict == TakeoverVerdict::kKeep) {
      // The registry and the record are already right, so only the guard has to be started.
      enable_proxy_guard(guard_);
      return {};
    }
    TRY(journal_.path());
    if (!journal_.remove()) return base::fail(kCannotDropStale);
  }
  Snapshot target = client_proxy_target(now);
  // The state just read becomes `original`. Writing the record first means that a crash during the
  // registry write can still be undone; if the record cannot be created, the registry is left
  // alone.
  TRY_STATUS(journal_.create_exclusive(Journal{now, target, std::nullopt}));
  auto written = write_registry_proxy_state(registry_, target);
  if (written) {
    enable_proxy_guard(guard_);
    return {};
  }
  // Put the user's settings back; only when that worked is the record no longer needed.
  if (write_registry_proxy_state(registry_, now)) (void)journal_.remove();
  // The failure of the takeover is reported even when the user's settings were put back.
  return written;
}

// Works in three steps: commit a record with the pending step, write the registry, commit the
// settled record. The caller must hold the proxy lock and pass the generation it started with.
base::Status SystemProxy::apply_takeover(const Journal& journal, const Snapshot& now, std::uint64_t generation) {
  if (!current(generation)) return {};
  Snapshot target = client_proxy_target(now);
  Journal settled{journal.original, target, std::nullopt};
  if (proxy_state_eq(now, journal.owned) && proxy_state_eq(now, target)) {
    // The registry is already on target. If only the bypass list changed or a step is still
    // pending, the record is committed again, which clears the step and takes the current list
    // into `owned`.
    if (!journal.pending && snapshot_eq(now, journal.owned)) return {};
    if (!current(generation)) return {};
    return journal_.commit(settled);
  }
  // A new step would overwrite the unfinished one and lose the states needed to undo it.
  if (journal.pending) return base::fail(kGuardPending);
  // `owned` already names the new target while previous_owned keeps the old one, so whichever of
  // them a crash leaves in the registry can be recognised.
  Journal pending{journal.original, target, GuardTransition{now, journal.owned}};
  if (!current(generation)) return {};
  if (auto committed = journal_.commit(pending); !committed) {
    const std::string& x = committed.error().text;
    if (!current(generation)) return {};
    // The registry has not been touched yet, so putting the old record back is enough. If that
    // fails too, the pending record is tried once more and the message carries both errors.
    auto back = journal_.commit(journal);
    if (back) return committed;
    return base::fail(journal_.commit_with_message(
        pending, fmt::format("{}；恢复原代理记录失败：{}", x, back.error().text)));
  }
  // Stopping here leaves the pending step in the record. restore() can work with that, while a new
  // takeover refuses it.
  if (!current(generation)) return {};
  if (auto written = write_registry_proxy_state(registry_, target); !written)
    return rollback_takeover(now, journal, pending, written.error().text, generation);
  if (!current(generation)) return {};
  // If the final commit fails, the registry change is undone as well, so that record and registry
  // go back together.
  if (auto committed = journal_.commit(settled); !committed)
    return rollback_takeover(now, journal, pending, committed.error().text, generation);
  return {};
}

// Puts the registry back first and the record second, because the pending step must stay on file
// as long as the registry may hold the new values. A complete rollback still returns `error`,
// since the takeover did not happen.
base::Status SystemProxy::rollback_takeover(const Snapshot& now, const Journal& journal, const Journal& pending,
                                            const std::string& error, std::uint64_t generation) {
  if (!current(generation)) return {};
  if (auto written = write_registry_proxy_state(registry_, now); !written)
    return base::fail(journal_.commit_with_message(
        pending, fmt::format("{}；恢复本次代理设置失败：{}", error, written.error().text)));
  if (!current(generation)) return {};
  if (auto committed = journal_.commit(journal); !committed)
    return base::fail(journal_.commit_with_message(
        pending, fmt::format("{}；恢复原代理记录失败：{}", error, committed.error().text)));
  return base::fail(error);
}

// Gives the proxy back if it is still the client's; having no record means there is nothing to
// give back. The caller must hold the proxy lock.
base::Status SystemProxy::restore() {
  auto record = TRY(journal_.load());
  if (!record) return {};
  const Journal& r = *record;
  auto now = TRY(read_registry_proxy_state(registry_));
  bool points_here = proxy_points_to_client(now, r);
  // Being equal to the user's original counts as restored only when no endpoint there leads to the
  // client.
  bool already_back = proxy_state_eq(now, r.original) && !points_here;
  if (!already_back) {
    bool ours = proxy_state_eq(now, r.owned) || (r.pending && proxy_state_eq(now, r.pending->previous_owned)) ||
                half_written_by_client(now, r);
    // If the state is neither the client's nor pointing at it, for example after another program
    // set other:1, the registry is left as it is and only the record goes.
    if (ours) {
      // The user may have edited the bypass list meanwhile; that edit is theirs to keep.
      TRY_STATUS(write_registry_proxy_state(registry_, Snapshot{r.original.enabled, r.original.server,
                                                                now.bypass, r.original.pac}));
    } else if (points_here) {
      // The proxy leads here but holds values that neither side wrote, so it is not overwritten,
      // and the record stays.
      return base::fail(kChangedByOthers);
    }
  }
  // Removal comes last: a failed registry write has already returned, which keeps the record for
  // another attempt.
  TRY(journal_.path());
  return journal_.remove();
}

base::Status SystemProxy::release() {
  // The first call needs no lock, so a re-apply that is running now stops at its next generation
  // check and gives up the lock sooner.
  disable_proxy_guard(guard_);
  std::lock_guard proxy(proxy_runtime_.lock);
  // Again under the lock, so a re-apply that started meanwhile sees a new generation and stops.
  disable_proxy_guard(guard_);
  return restore();
}

base::Result<SystemProxyStatus> SystemProxy::status() {
  // Record and registry are read under one lock, so the flags describe the same moment and not two
  // halves of a takeover.
  std::lock_guard proxy(proxy_runtime_.lock);
  auto record = TRY(journal_.load());
  auto now = TRY(read_registry_proxy_state(registry_));
  SystemProxyStatus s;
  if (record) {
    const Journal& r = *record;
    s.recovery = true;
    s.active = proxy_state_eq(now, r.owned) && proxy_state_eq(now, client_proxy_target(now));
    // A conflict is an unfinished step, or a registry state that is neither the client's nor the
    // user's, such as a server changed to other:1. Edits to the bypass list do not count.
    s.conflict = r.pending.has_value() ||
                 (!proxy_state_eq(now, r.owned) && !proxy_state_eq(now, r.original));
  }
  s.service = kCurrentUserService;
  s.guard_enabled = proxy_guard_status(guard_).active;
  return s;
}

// Gives up the record without writing to the registry, which is allowed only when the proxy no
// longer leads to the client.
base::Status SystemProxy::drop_record() {
  disable_proxy_guard(guard_);
  std::lock_guard proxy(proxy_runtime_.lock);
  disable_proxy_guard(guard_);
  auto record = TRY(journal_.load());
  if (!record) return {};
  auto now = TRY(read_registry_proxy_state(registry_));
  // The endpoint test needs an enabled proxy; the full comparison also catches a recorded `owned`
  // state that is not enabled.
  if (snapshot_eq(now, record->owned) || proxy_points_to_client(now, *record))
    return base::fail(kStillPointsHere);
  TRY(journal_.path());
  return journal_.remove();
}

}  // namespace network
