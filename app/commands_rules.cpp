#include "app/commands_rules.h"

#include <memory>

#include <fmt/format.h>

#include "app/command_registry.h"
#include "lines/airport_rules.h"
#include "lines/local_rules.h"
#include "lines/node.h"
#include "lines/rule_source.h"
#include "lines/rules_constants.h"
#include "settings/constants.h"

namespace app {

namespace {

using BlockingBody = std::function<CommandResult()>;

CommandResult state_answer(const base::Result<lines::RuleSourceState>& state) {
  if (!state) return std::unexpected(state.error());
  return nlohmann::json::parse(base::json::dump(lines::write_rule_source_state(*state)));
}

// The line every rule test is built around: a local SOCKS5 endpoint that is never dialled.
lines::Node placeholder_line() {
  return lines::Node{std::string(settings::kPlaceholderName), "socks5", std::string(settings::kPlaceholderServer),
                     settings::kPlaceholderPort, lines::Json::object()};
}

}  // namespace

base::Result<std::string> validate_rule_source(const RulesCommandDeps& deps, std::string_view source,
                                               const std::optional<std::string>& line_id,
                                               settings::Settings settings) {
  if (source != lines::kClientSource && source != lines::kAirportSource) {
    return base::fail(std::string(lines::kRuleSourceInvalidText));
  }
  // The test is of the rules: whatever route mode was sent, they are tried as they route.
  settings.route_mode = "rule";
  TRY_STATUS(settings::validate_advanced_settings(settings));
  const std::vector<lines::Subscription> subscriptions = TRY(lines::read_subscriptions(deps.env.paths));

  std::optional<lines::AirportRules> airport;
  std::size_t count = 0;
  if (source == lines::kAirportSource) {
    const lines::Subscription* chosen = lines::chosen_subscription(subscriptions, line_id, deps.env.refresh_address);
    if (chosen == nullptr) return base::fail(std::string(lines::kUpdateSubscriptionText));
    TRY(lines::check_airport_rules(chosen->airport_rules));
    airport = chosen->airport_rules;
    count = airport->rules.size();
  } else {
    count = lines::client_rule_count() + settings.rules.size();
  }

  // AdvancedGate, then the engine's state lock, as every holder of both takes them.
  std::lock_guard gate(deps.advanced_gate);
  std::lock_guard engine(deps.engine_lock);
  const lines::LineConfig line = TRY(lines::build_line_config(placeholder_line()));
  std::string config;
  if (airport) {
    config = TRY(lines::build_airport_rule_config(line.text, settings, *airport, deps.env.policy));
  } else {
    config = TRY(lines::build_local_split_config(line.text, settings, deps.env.policy));
  }
  if (!deps.test_config) return base::fail("pelk 内核尚未安装");
  TRY_STATUS(deps.test_config(config));
  return fmt::format(fmt::runtime(airport ? lines::kAirportValidText : lines::kClientValidText), count);
}

void register_rules_commands(Dispatcher& dispatcher, RulesCommandDeps deps) {
  CommandRegistry<Registrar::kRules> commands(dispatcher);
  auto shared = std::make_shared<RulesCommandDeps>(std::move(deps));

  commands.sync<"connection_rules_state">([shared](const auto& call) -> CommandResult {
    return state_answer(lines::rule_source_state(shared->env, call.optional_text("nodeId")));
  });

  commands.sync<"connection_rules_select">([shared](const auto& call) -> CommandResult {
    return state_answer(lines::select_rule_source(shared->env, call.text("source"), call.optional_text("nodeId")));
  });

  commands.async<"connection_rules_validate">([shared](auto call) -> base::Task<CommandResult> {
    BlockingBody body = [shared, source = call.text("source"), line_id = call.optional_text("nodeId"),
                         s = record<settings::Settings>(call, "settings")]() -> CommandResult {
      auto answer = validate_rule_source(*shared, source, line_id, s);
      if (!answer) return std::unexpected(std::move(answer).error());
      return nlohmann::json(*answer);
    };
    co_return co_await base::run_blocking(shared->runtime, std::move(body), std::string(kRulesBlockingJobFailedText));
  });
}

}  // namespace app
