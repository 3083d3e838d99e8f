#pragma once
// Which rules a connection in route mode "rule" follows: "airport" (the operator's rules of the
// line's subscription) or "client" (the built-in split rules). The user's choice is kept in
// `rule-source.json` together with the operator's default at the time of the choice, so a choice
// lapses when the operator changes its default and returns when the default changes back.
// `apply_rule_source` puts the rules of the effective source into a line's configuration.
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/json.h"
#include "base/result.h"
#include "lines/rules_env.h"
#include "lines/subscriptions.h"
#include "settings/advanced_settings.h"

namespace lines {

// The content of `rule-source.json`.
struct Preference {
  std::string source;
  std::string default_source;
  bool operator==(const Preference&) const = default;
};

// {"source":…,"defaultSource":…}, compact.
std::string write_preference(const Preference& preference);
// Both members required as strings; unknown members skipped.
base::Result<Preference> read_preference(std::string_view text);

// `<data>/rule-source.json`, the data directory created when missing.
base::Result<std::filesystem::path> rule_source_path(const platform::Paths& paths);

// "airport" when the policy's rule source is exactly "airport", else "client".
std::string operator_default_source(const Policy& policy);

// The stored choice when the operator allows changes and the choice was made under the current
// default; otherwise the operator's default. An unreadable or malformed file is no choice.
base::Result<std::string> effective_rule_source(const RulesEnv& env);

struct RuleSourceState {
  std::string source;
  std::string default_source;
  bool allow_change = false;
  bool airport_available = false;
  std::string airport_message;
  std::uint64_t airport_rule_count = 0;
  std::uint64_t client_rule_count = 0;
  bool operator==(const RuleSourceState&) const = default;
};

// {source, defaultSource, allowChange, airportAvailable, airportMessage, airportRuleCount,
// clientRuleCount} in that order.
OrderedJson write_rule_source_state(const RuleSourceState& state);

// The subscription whose operator rules count for a line: with a line id the first subscription
// holding an entry of that id; without one the account subscription, else the first stored.
const Subscription* chosen_subscription(const std::vector<Subscription>& subscriptions,
                                        const std::optional<std::string>& line_id,
                                        std::string_view refresh_address);

base::Result<RuleSourceState> rule_source_state(const RulesEnv& env, const std::optional<std::string>& line_id);

// The body of `connection_rules_select`: checks the policy's lock, the source and, for "airport",
// that the line's operator rules are usable; stores the choice and answers the new state. A
// failure leaves the stored choice as it was.
base::Result<RuleSourceState> select_rule_source(const RulesEnv& env, std::string_view source,
                                                 const std::optional<std::string>& line_id);

// The configuration of the line being connected with the rules of the effective rule source: the
// operator's rules of the first subscription holding the line when the source is "airport" and
// the route mode "rule", the built-in split rules otherwise. Reads the stored subscriptions.
base::Result<std::string> apply_rule_source(const RulesEnv& env, std::string_view line_id,
                                            std::string_view line_config, const settings::Settings& settings);

// Puts the rules of the effective rule source into a line configuration, as connecting asks.
class RuleApplier {
 public:
  virtual ~RuleApplier() = default;
  virtual base::Result<std::string> apply(std::string_view line_id, std::string_view config,
                                          const settings::Settings& settings) = 0;
  // The same result as a document, for the rule steps that build one anyway; nothing when this
  // step has only the text form.
  virtual std::optional<base::Result<base::json::Json>> apply_document(std::string_view, std::string_view,
                                                                       const settings::Settings&) {
    return std::nullopt;
  }
};

// apply_rule_source over one environment, which must outlive the applier.
class RuleSourceApplier final : public RuleApplier {
 public:
  explicit RuleSourceApplier(const RulesEnv& env) : env_(env) {}
  base::Result<std::string> apply(std::string_view line_id, std::string_view config,
                                  const settings::Settings& settings) override;
  // The built-in split lists in route mode "rule".
  std::optional<base::Result<base::json::Json>> apply_document(std::string_view line_id, std::string_view config,
                                                               const settings::Settings& settings) override;

 private:
  const RulesEnv& env_;
};

}  // namespace lines
