// Registrations the command table refuses. Compiled once for each REGISTRY_MISUSE case by the
// registry_misuse tests: case 0 is well formed and compiles; every other case must fail to
// compile, with the check's own words in the compiler's message.
#include "app/command_registry.h"

namespace app {

void register_misused(Dispatcher& dispatcher) {
  CommandRegistry<Registrar::kShell> commands(dispatcher);
#if REGISTRY_MISUSE == 0
  commands.sync<"shell_window_action">([](const auto& call) -> CommandResult {
    return nlohmann::json(call.window() + call.text("action"));
  });
  commands.async<"notification_permission">([](auto call) -> base::Task<CommandResult> {
    co_return nlohmann::json(call.flag("request"));
  });
  commands.sync<"shell_sync">([](const auto& call) -> CommandResult {
    return nlohmann::json(record<TraySnapshot>(call, "state").name);
  });
#elif REGISTRY_MISUSE == 1  // a name the table lacks
  commands.sync<"clipboard_write">([](const auto&) -> CommandResult { return nlohmann::json(); });
#elif REGISTRY_MISUSE == 2  // a key the row lacks
  commands.sync<"clipboard_write_text">([](const auto& call) -> CommandResult { return nlohmann::json(call.text("txt")); });
#elif REGISTRY_MISUSE == 3  // a flag read as text
  commands.async<"notification_permission">([](auto call) -> base::Task<CommandResult> {
    co_return nlohmann::json(call.text("request"));
  });
#elif REGISTRY_MISUSE == 4  // an optional argument read as a required one
  commands.sync<"shell_window_action">([](const auto& call) -> CommandResult {
    return nlohmann::json(call.optional_text("action").value_or(""));
  });
#elif REGISTRY_MISUSE == 5  // a command the table gives to another registrar
  commands.async<"core_stop">([](auto) -> base::Task<CommandResult> { co_return nlohmann::json(); });
#elif REGISTRY_MISUSE == 6  // a sync body for an async command
  commands.sync<"notification_permission">([](const auto&) -> CommandResult { return nlohmann::json(); });
#elif REGISTRY_MISUSE == 7  // the calling window of a command the shell passes none
  commands.sync<"clipboard_write_text">([](const auto& call) -> CommandResult { return nlohmann::json(call.window()); });
#elif REGISTRY_MISUSE == 8  // a record read as another of the table's record types
  commands.sync<"shell_sync">([](const auto& call) -> CommandResult {
    return nlohmann::json(record<settings::Settings>(call, "state").mtu);
  });
#elif REGISTRY_MISUSE == 9  // a record read as a type that is no record of the table
  commands.sync<"shell_sync">([](const auto& call) -> CommandResult {
    return nlohmann::json(record<nlohmann::json>(call, "state"));
  });
#elif REGISTRY_MISUSE == 10  // an optional record read as a required one
  CommandRegistry<Registrar::kLatency> latency(dispatcher);
  latency.async<"subscription_save">([](auto call) -> base::Task<CommandResult> {
    co_return nlohmann::json(record<lines::AirportRules>(call, "airportRules").targets);
  });
#endif
}

}  // namespace app
