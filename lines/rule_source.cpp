/*
 * Decides whether a connection follows the operator's rules or the built-in ones, keeps the user's
 * choice and builds the line's configuration accordingly. The policy gives the default and the
 * permission to change it, the preference file gives the choice, and effective_rule_source
 * combines the two. Both the state report and the applying step ask that function, so they follow
 * the same decision. Nothing is cached here: each call reads the policy and the file again.
 */
#include "lines/rule_source.h"

#include "storage/atomic_file.h"
#include "lines/airport_rules.h"
#include "lines/local_rules.h"
#include "lines/plain_file.h"
#include "lines/rules_constants.h"
#include "platform/paths.h"

namespace lines {

namespace json = base::json;
namespace fs = std::filesystem;

namespace {

// A preference is two short words; anything much larger is not ours.
constexpr std::size_t kPreferenceMaxBytes = 64 * 1024;

// The match is exact, so "Airport" is not a source.
bool is_rule_source(std::string_view source) { return source == kClientSource || source == kAirportSource; }

}  // namespace

std::string write_preference(const Preference& preference) {
  OrderedJson out;
  out["source"] = preference.source;
  out["defaultSource"] = preference.default_source;
  return json::dump(out);
}

// Checks only the shape. Whether the strings name a known source is left to effective_rule_source.
base::Result<Preference> read_preference(std::string_view text) {
  const Json value = TRY(json::parse(text));
  json::RecordReader record(value, "struct Preference", {"source", "defaultSource"});
  Preference preference;
  preference.source = TRY(record.required<std::string>("source"));
  preference.default_source = TRY(record.required<std::string>("defaultSource"));
  return preference;
}

// The directory is created even when the caller only wants to read, so a failure here also fails
// effective_rule_source.
base::Result<fs::path> rule_source_path(const platform::Paths& paths) {
  auto dir = paths.data_dir();
  if (!dir) return base::fail(std::string(kRuleSettingsPathText));
  if (!storage::create_private_dirs(*dir)) return base::fail(std::string(kRuleSettingsDirText));
  return *dir / kRuleSourceFileName;
}

// An empty or unknown policy value counts as "client", so the result is one of the two known
// sources.
std::string operator_default_source(const Policy& policy) {
  return std::string(policy.rule_source == kAirportSource ? kAirportSource : kClientSource);
}

// A missing policy or an unusable directory is an error, but a bad preference is not. With
// `{"source":"client","defaultSource":"client"}` stored and the policy now at "airport", the
// fallback is "airport", the stored default differs, and the answer is "airport".
base::Result<std::string> effective_rule_source(const RulesEnv& env) {
  const Policy policy = TRY(current_connection_policy(env.policy));
  const fs::path path = TRY(rule_source_path(env.paths));
  std::optional<Preference> preference;
  if (auto text = storage::read_file_nofollow(path, kPreferenceMaxBytes)) {
    if (auto read = read_preference(*text)) preference = std::move(*read);
  }
  std::string fallback = operator_default_source(policy);
  // The stored default is compared with the normalized one, so an empty policy value still matches
  // a choice made under "client".
  if (policy.allow_rule_source_change && preference && preference->default_source == fallback &&
      is_rule_source(preference->source)) {
    return preference->source;
  }
  return fallback;
}

OrderedJson write_rule_source_state(const RuleSourceState& state) {
  OrderedJson out;
  out["source"] = state.source;
  out["defaultSource"] = state.default_source;
  out["allowChange"] = state.allow_change;
  out["airportAvailable"] = state.airport_available;
  out["airportMessage"] = state.airport_message;
  out["airportRuleCount"] = state.airport_rule_count;
  out["clientRuleCount"] = state.client_rule_count;
  return out;
}

// The result points into `subscriptions`, so it is valid only while that vector lives unchanged.
// An id that no entry holds gives null; it does not fall back to the account subscription.
const Subscription* chosen_subscription(const std::vector<Subscription>& subscriptions,
                                        const std::optional<std::string>& line_id,
                                        std::string_view refresh_address) {
  if (line_id) {
    for (const auto& subscription : subscriptions) {
      for (const auto& entry : subscription.entries) {
        if (entry.id == *line_id) return &subscription;
      }
    }
    return nullptr;
  }
  for (const auto& subscription : subscriptions) {
    if (is_account_subscription(subscription, refresh_address)) return &subscription;
  }
  return subscriptions.empty() ? nullptr : &subscriptions.front();
}

base::Result<RuleSourceState> rule_source_state(const RulesEnv& env, const std::optional<std::string>& line_id) {
  const Policy policy = TRY(current_connection_policy(env.policy));
  const std::vector<Subscription> subscriptions = TRY(read_subscriptions(env.paths));

  RuleSourceState state;
  if (const Subscription* chosen = chosen_subscription(subscriptions, line_id, env.refresh_address)) {
    if (auto checked = check_airport_rules(chosen->airport_rules)) {
      state.airport_available = true;
      state.airport_message = std::string(kAirportRulesPassedText);
      // Set only after the check passes; refused rules report a count of 0 however many are
      // stored.
      state.airport_rule_count = chosen->airport_rules.rules.size();
    } else {
      state.airport_message = checked.error().text;
    }
  } else {
    state.airport_message = std::string(kNoAirportRulesText);
  }

  state.source = TRY(effective_rule_source(env));
  state.default_source = operator_default_source(policy);
  state.allow_change = policy.allow_rule_source_change;
  state.client_rule_count = client_rule_count();
  return state;
}

// Every check comes before the write, so a refusal cannot touch the stored choice.
base::Result<RuleSourceState> select_rule_source(const RulesEnv& env, std::string_view source,
                                                 const std::optional<std::string>& line_id) {
  const Policy policy = TRY(current_connection_policy(env.policy));
  if (!policy.allow_rule_source_change) return base::fail(std::string(kRuleSourceLockedText));
  if (!is_rule_source(source)) return base::fail(std::string(kRuleSourceInvalidText));

  // Computed for "client" too, because it supplies the default to store; unreadable subscriptions
  // therefore refuse either choice.
  const RuleSourceState state = TRY(rule_source_state(env, line_id));
  // The state's message doubles as the error, so the user sees why the rules are unusable.
  if (source == kAirportSource && !state.airport_available) return base::fail(state.airport_message);

  const fs::path path = TRY(rule_source_path(env.paths));
  const std::string text = write_preference(Preference{std::string(source), state.default_source});
  TRY_STATUS(write_plain_file(path, text, kRuleSettingsSaveText));
  // Computed afresh, so the answer reflects the file just written.
  return rule_source_state(env, line_id);
}

base::Result<std::string> apply_rule_source(const RulesEnv& env, std::string_view line_id,
                                            std::string_view line_config, const settings::Settings& settings) {
  const std::string source = TRY(effective_rule_source(env));
  // Operator rules apply only in route mode "rule"; other modes take the built-in path whatever
  // the source.
  if (source == kAirportSource && settings.route_mode == "rule") {
    const std::vector<Subscription> subscriptions = TRY(read_subscriptions(env.paths));
    // A line id is always passed, so the rules come from the subscription holding this line or
    // from none.
    const Subscription* holder = chosen_subscription(subscriptions, std::string(line_id), env.refresh_address);
    if (holder == nullptr) return base::fail(std::string(kNoSubscriptionRulesText));
    return build_airport_rule_config(line_config, settings, holder->airport_rules, env.policy);
  }
  return build_local_split_config(line_config, settings, env.policy);
}

base::Result<std::string> RuleSourceApplier::apply(std::string_view line_id, std::string_view config,
                                                   const settings::Settings& settings) {
  return apply_rule_source(env_, line_id, config, settings);
}

// An empty optional sends the caller to the text form, a held error means the step failed, and a
// held document is the result. The mode is tested first, so other modes return without reading the
// policy or the file.
std::optional<base::Result<base::json::Json>> RuleSourceApplier::apply_document(std::string_view, std::string_view config,
                                                                                const settings::Settings& settings) {
  if (settings.route_mode != "rule") return std::nullopt;
  auto source = effective_rule_source(env_);
  if (!source) return base::Result<base::json::Json>(std::unexpected(source.error()));
  if (*source == kAirportSource) return std::nullopt;
  return build_local_split_document(config, settings, env_.policy);
}

}  // namespace lines
