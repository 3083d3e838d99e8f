#include "app/commands_hosted.h"

#include <string>

#include "base/hooks.h"

namespace app {

void register_core_logs_command(Dispatcher& dispatcher, std::shared_ptr<CoreLogsDeps> deps) {
  base::require_hook(deps->env.hosted_log, "hosted_log");
  // The engine argument is read (and checked) by the bridge; there is one kernel.
  dispatcher.set_async_body("core_logs", [deps](CommandCall) -> base::Task<CommandResult> {
    std::function<base::Result<nlohmann::json>()> body = [deps]() -> base::Result<nlohmann::json> {
      return nlohmann::json(TRY(engine::read_core_logs(deps->env)));
    };
    co_return co_await base::run_blocking(deps->runtime, std::move(body), std::string(engine::kCoreLogsTaskFailed));
  });
}

}  // namespace app
