/*
 * Checks the operator's configuration object into a `Policy`, keeps the accepted one in a
 * mutex-guarded slot and mirrors it to a private cache file. A refresh parses the claims, writes
 * the cache and only then replaces the slot. A load answers from the slot if it can; otherwise it
 * reads the cache, compares its binding, and sends the stored fields through the same claims
 * parser before filling the slot. Readers get copies, so a later replacement does not alter a
 * policy already handed out.
 */
#include "lines/connection_policy.h"

#include <array>
#include <system_error>

#include "storage/atomic_file.h"
#include "base/json.h"
#include "storage/private_store.h"
#include "platform/paths.h"

namespace lines {

namespace {

namespace fs = std::filesystem;
using Json = nlohmann::json;
using base::json::OrderedJson;

using base::json::member;

// Only a JSON boolean counts: a missing key, `1` or `"true"` gives the fallback and no error.
bool flag_or(const Json& settings, std::string_view key, bool fallback) {
  const Json* v = member(settings, key);
  return v != nullptr && v->is_boolean() ? v->get<bool>() : fallback;
}

// These key names must match the tables in `read_stored_policy`, or a freshly written cache would
// be refused at the next load.
OrderedJson ordered_policy(const Policy& p) {
  OrderedJson out = OrderedJson::object();
  out["doh_url"] = p.doh_url;
  out["allow_rule_source_change"] = p.allow_rule_source_change;
  out["rule_source"] = p.rule_source;
  out["default_mode"] = p.default_mode;
  out["allow_mode_change"] = p.allow_mode_change;
  out["allow_system_proxy"] = p.allow_system_proxy;
  out["allow_tun"] = p.allow_tun;
  return out;
}

// The stored `policy` object: all seven keys with their JSON types; unknown keys are skipped.
std::optional<Policy> read_stored_policy(const Json& value) {
  if (!value.is_object()) return std::nullopt;
  Policy p;
  struct Text {
    const char* key;
    std::string* out;
  };
  // Unlike the claims parser, a missing key or wrong type refuses the whole object instead of
  // keeping a default. A key added to these tables therefore makes cache files written without it
  // unreadable.
  for (auto [key, out] : std::array<Text, 3>{{{"doh_url", &p.doh_url},
                                              {"rule_source", &p.rule_source},
                                              {"default_mode", &p.default_mode}}}) {
    const Json* v = member(value, key);
    if (v == nullptr || !v->is_string()) return std::nullopt;
    *out = v->get<std::string>();
  }
  struct Flag {
    const char* key;
    bool* out;
  };
  for (auto [key, out] : std::array<Flag, 4>{{{"allow_rule_source_change", &p.allow_rule_source_change},
                                              {"allow_mode_change", &p.allow_mode_change},
                                              {"allow_system_proxy", &p.allow_system_proxy},
                                              {"allow_tun", &p.allow_tun}}}) {
    const Json* v = member(value, key);
    if (v == nullptr || !v->is_boolean()) return std::nullopt;
    *out = v->get<bool>();
  }
  return p;
}

// Well-formed but not yet accepted: the id and origin are compared with the build's own in
// `load_connection_policy`.
struct CachedPolicy {
  std::string application_id;
  std::string origin;
  Policy policy;
};

base::Result<CachedPolicy> read_cached_policy(std::string_view bytes) {
  const auto invalid = [] { return base::fail(std::string(kPolicyCacheInvalidText)); };
  // The strict reader refuses repeated keys and anything but white space after the object.
  auto doc = base::json::parse(bytes);
  if (!doc || !doc->is_object()) return invalid();
  const Json* app = member(*doc, "application_id");
  const Json* origin = member(*doc, "origin");
  const Json* policy = member(*doc, "policy");
  if (app == nullptr || !app->is_string() || origin == nullptr || !origin->is_string() || policy == nullptr)
    return invalid();
  auto stored = read_stored_policy(*policy);
  if (!stored) return invalid();
  return CachedPolicy{app->get<std::string>(), origin->get<std::string>(), std::move(*stored)};
}

}  // namespace

base::Result<Policy> parse_policy_claims(const Json& config, const PolicyRules& rules) {
  // A `config` that is not an object has no id to look up, so it ends in the mismatch text too.
  const Json* app = config.is_object() ? member(config, "application_id") : nullptr;
  if (app == nullptr || !app->is_string() || app->get_ref<const std::string&>() != rules.application_id)
    return base::fail(std::string(kPolicyAppMismatchText));
  const Json* settings = member(config, "settings");
  if (settings == nullptr || !settings->is_object()) return base::fail(std::string(kPolicyInvalidText));

  // Absent keys keep the struct's defaults, so an empty `settings` object gives mode "rule",
  // source "client" and TUN closed.
  Policy p;
  if (const Json* mode = member(*settings, "default_mode"); mode != nullptr && mode->is_string()) {
    const auto& text = mode->get_ref<const std::string&>();
    // This is the routing mode, not an entrance: "tun" is refused here though `check_mode_allowed`
    // knows it. A value that is not a string never gets this far and leaves "rule" in place.
    if (text != "rule" && text != "global" && text != "direct") return base::fail(std::string(kPolicyModeInvalidText));
    p.default_mode = text;
  }
  if (const Json* source = member(*settings, "rule_source"); source != nullptr && source->is_string()) {
    const auto& text = source->get_ref<const std::string&>();
    // An empty string is accepted and replaces the default "client".
    if (text != "client" && text != "airport" && !text.empty())
      return base::fail(std::string(kPolicyRuleSourceInvalidText));
    p.rule_source = text;
  }
  if (const Json* doh = member(*settings, "doh_url"); doh != nullptr) {
    if (!doh->is_string()) return base::fail(std::string(kPolicyDohInvalidText));
    const auto& text = doh->get_ref<const std::string&>();
    // Calling an empty `std::function` would throw, so without a checker a present address is
    // refused. Cached policies always carry this key, even when empty, so the checker also decides
    // whether a policy without an address can be loaded again.
    if (!rules.check_doh_url) return base::fail(std::string(kPolicyDohInvalidText));
    TRY_STATUS(rules.check_doh_url(text));
    p.doh_url = text;
  }
  // The fallbacks repeat the defaults in `Policy`; change both together.
  p.allow_rule_source_change = flag_or(*settings, "allow_rule_source_change", true);
  p.allow_mode_change = flag_or(*settings, "allow_mode_change", true);
  p.allow_system_proxy = flag_or(*settings, "allow_system_proxy", true);
  p.allow_tun = flag_or(*settings, "allow_tun", false);
  return p;
}

std::string write_connection_policy(const Policy& policy) { return base::json::dump(ordered_policy(policy)); }

// Parsing into the plain JSON type sorts the keys, so the declared order holds only for the text
// form.
Json policy_json(const Policy& policy) { return Json::parse(write_connection_policy(policy)); }

base::Status check_mode_allowed(const Policy& policy, std::string_view mode) {
  if (mode == "tun" && policy.allow_tun) return {};
  if (mode == "system" && policy.allow_system_proxy) return {};
  return base::fail(std::string(kEntranceClosedText));
}

// Loading calls this as well, so the directory is created even when no cache file exists yet.
base::Result<fs::path> connection_policy_path(const platform::Paths& paths, std::string_view application_id) {
  auto dir = paths.data_dir();
  if (!dir || !storage::create_private_dirs(*dir)) return base::fail(std::string(kPolicyDirUnavailableText));
  return *dir / (std::string(kPolicyFilePrefix) + std::string(application_id) + ".json");
}

std::string write_cached_policy(const Policy& policy, const PolicyRules& rules) {
  OrderedJson out = OrderedJson::object();
  out["application_id"] = rules.application_id;
  out["origin"] = rules.default_origin;
  out["policy"] = ordered_policy(policy);
  return base::json::dump(out);
}

std::optional<Policy> PolicySlot::get() const {
  std::lock_guard lock(mutex_);
  return policy_;
}

void PolicySlot::replace(Policy policy) {
  std::lock_guard lock(mutex_);
  policy_ = std::move(policy);
}

// Test and store share one lock; a separate `get` and `replace` would let a refresh slip in
// between and be overwritten.
Policy PolicySlot::fill_if_empty(Policy policy) {
  std::lock_guard lock(mutex_);
  if (!policy_) policy_ = std::move(policy);
  return *policy_;
}

PolicySlot& process_policy_slot() {
  static PolicySlot slot;
  return slot;
}

PolicyReader& process_policy_reader() {
  // The slot is built while the reader is being initialised, so it is destroyed after the reader
  // that refers to it.
  static SlotPolicyReader reader(process_policy_slot());
  return reader;
}

base::Result<Policy> current_connection_policy(const PolicySlot& slot) {
  auto policy = slot.get();
  if (!policy) return base::fail(std::string(kPolicyNotLoadedText));
  return std::move(*policy);
}

base::Result<Policy> current_connection_policy() { return current_connection_policy(process_policy_slot()); }

base::Result<std::optional<Policy>> load_connection_policy(PolicySlot& slot, const platform::Paths& paths,
                                                           const PolicyRules& rules) {
  if (auto held = slot.get()) return held;
  const fs::path path = TRY(connection_policy_path(paths, rules.application_id));

  // Only the encrypted form counts; a plain file of the same name is never read here.
  std::error_code ec;
  const auto status = fs::symlink_status(storage::private_cache_stored_path(path), ec);
  // A failed status lookup counts as no cached policy, whereas a file that is found but cannot be
  // read is an error.
  if (ec || !fs::exists(status)) return std::optional<Policy>();

  auto bytes = storage::read_private_cache(path);
  if (!bytes) return base::fail(std::string(kPolicyCacheUnavailableText));
  CachedPolicy cached = TRY(read_cached_policy(*bytes));
  if (cached.application_id != rules.application_id || cached.origin != rules.default_origin)
    return base::fail(std::string(kPolicyCacheBindingText));

  // A cached policy meets exactly the rules of a fresh one.
  Json claims = {{"application_id", rules.application_id}, {"settings", policy_json(cached.policy)}};
  // The id is filled from `rules`, so this call really tests the settings: a stored mode of "fast"
  // passes the type checks above but is refused here.
  Policy checked = TRY(parse_policy_claims(claims, rules));
  // If a refresh filled the slot during the file read, its policy is returned and the cached one
  // dropped.
  return std::optional<Policy>(slot.fill_if_empty(std::move(checked)));
}

base::Status refresh_connection_policy(PolicySlot& slot, const platform::Paths& paths, const PolicyRules& rules,
                                       const Json& config) {
  Policy policy = TRY(parse_policy_claims(config, rules));
  const fs::path path = TRY(connection_policy_path(paths, rules.application_id));
  // Saving comes before installing, so readers never see a policy whose save failed.
  if (!storage::write_private_cache(path, write_cached_policy(policy, rules)))
    return base::fail(std::string(kPolicySaveFailedText));
  slot.replace(std::move(policy));
  return {};
}

}  // namespace lines
