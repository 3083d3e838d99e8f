#include "app/commands_updates.h"

#include <functional>
#include <string>

#include "app/command_registry.h"
#include "updates/constants.h"

namespace app {

void ShellProgressEvents::send(const nlohmann::json& progress) {
  (void)shell_.emit(std::string(updates::kUpdateProgressEvent), progress);
}

void register_update_commands(Dispatcher& dispatcher, std::shared_ptr<UpdateCommandDeps> deps) {
  CommandRegistry<Registrar::kUpdates> commands(dispatcher);
  commands.async<"update_check">([deps](auto) -> base::Task<CommandResult> {
    std::function<CommandResult()> body = [deps]() -> CommandResult {
      return nlohmann::json(TRY(updates::update_check(deps->check)));
    };
    co_return co_await base::run_blocking(deps->runtime, std::move(body), std::string(kUpdateTaskFailedText));
  });
  commands.async<"update_download">([deps](auto call) -> base::Task<CommandResult> {
    std::function<CommandResult()> body = [deps, version = call.optional_text("version")]() -> CommandResult {
      TRY_STATUS(updates::update_download(deps->download, version));
      return nlohmann::json(nullptr);
    };
    co_return co_await base::run_blocking(deps->runtime, std::move(body), std::string(kUpdateTaskFailedText));
  });
  commands.async<"update_cancel">([deps](auto) -> base::Task<CommandResult> {
    auto cancelled = updates::update_cancel(deps->download.state);
    if (!cancelled) co_return std::unexpected(cancelled.error());
    co_return nlohmann::json(nullptr);
  });
  commands.async<"update_install">([deps](auto call) -> base::Task<CommandResult> {
    auto installed = co_await updates::update_install(deps->install, call.optional_text("version"));
    if (!installed) co_return std::unexpected(installed.error());
    co_return nlohmann::json(nullptr);
  });
  commands.async<"update_open_download">([deps](auto call) -> base::Task<CommandResult> {
    auto opened = updates::update_open_download(deps->download.state, call.text("version"), deps->programs);
    if (!opened) co_return std::unexpected(opened.error());
    co_return nlohmann::json(nullptr);
  });
}

}  // namespace app
