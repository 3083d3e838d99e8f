#include "app/commands_diagnostics.h"

#include <functional>
#include <memory>

#include "network/constants.h"

namespace app {

void register_diagnostics_commands(Dispatcher& dispatcher, DiagnosticsCommandDeps deps) {
  auto shared = std::make_shared<DiagnosticsCommandDeps>(std::move(deps));
  using BlockingBody = std::function<CommandResult()>;

  dispatcher.set_sync_body("advanced_ipv6_device", [](const CommandCall&) -> CommandResult {
    return nlohmann::json(network::ipv6_stack_available());
  });

  dispatcher.set_async_body("advanced_ipv6_check", [shared](CommandCall) -> base::Task<CommandResult> {
    BlockingBody body = [shared]() -> CommandResult { return network::ipv6_report_json(network::ipv6_check_body(shared->ipv6)); };
    co_return co_await base::run_blocking(shared->runtime, std::move(body), std::string(network::kBlockingJobFailedText));
  });

  // Waits for the engine state lock and the controller, so it runs on the blocking pool rather
  // than on the UI thread.
  dispatcher.set_async_body("advanced_lan_info", [shared](CommandCall) -> base::Task<CommandResult> {
    BlockingBody body = [shared]() -> CommandResult { return network::lan_info_json(network::lan_info(shared->lan)); };
    co_return co_await base::run_blocking(shared->runtime, std::move(body), std::string(network::kBlockingJobFailedText));
  });
}

}  // namespace app
