#include "app/commands_updates.h"

#include <functional>
#include <string>

#include "app/command_registry.h"

namespace app {

void register_update_commands(Dispatcher& dispatcher, std::shared_ptr<UpdateCommandDeps> deps) {
  CommandRegistry<Registrar::kUpdates> commands(dispatcher);
  commands.async<"update_check">([deps](auto) -> base::Task<CommandResult> {
    std::function<CommandResult()> body = [deps]() -> CommandResult {
      return nlohmann::json(TRY(updates::update_check(deps->check)));
    };
    co_return co_await base::run_blocking(deps->runtime, std::move(body), std::string(kUpdateTaskFailedText));
  });
}

}  // namespace app
