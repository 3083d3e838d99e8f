#include "app/commands_settings.h"

#include <memory>
#include <string>

#include "app/command_registry.h"
#include "settings/advanced_settings.h"

namespace app {
namespace {

using BlockingBody = std::function<CommandResult()>;

CommandResult settings_answer(const base::Result<settings::Settings>& result) {
  if (!result) return std::unexpected(result.error());
  // The answer never carries the stored LAN password.
  return nlohmann::json::parse(settings::write_advanced_settings_json(settings::without_password(*result)));
}

}  // namespace

void register_settings_commands(Dispatcher& dispatcher, SettingsCommandDeps deps) {
  CommandRegistry<Registrar::kSettings> commands(dispatcher);
  auto shared = std::make_shared<SettingsCommandDeps>(deps);
  auto advanced = [shared] {
    return settings::AdvancedDeps{shared->paths, shared->gate.lock, shared->engine, shared->policy, shared->kernel};
  };

  commands.async<"advanced_load">([shared, advanced](auto) -> base::Task<CommandResult> {
    BlockingBody body = [advanced]() -> CommandResult {
      auto d = advanced();
      return settings_answer(settings::advanced_load(d));
    };
    co_return co_await base::run_blocking(shared->runtime, std::move(body), std::string(kSettingsBlockingJobFailedText));
  });

  commands.async<"advanced_save">([shared, advanced](auto call) -> base::Task<CommandResult> {
    BlockingBody body = [advanced, s = record<settings::Settings>(call, "settings")]() -> CommandResult {
      auto d = advanced();
      return settings_answer(settings::advanced_save(d, s));
    };
    co_return co_await base::run_blocking(shared->runtime, std::move(body), std::string(kSettingsBlockingJobFailedText));
  });

  commands.async<"advanced_select_route_mode">([shared, advanced](auto call) -> base::Task<CommandResult> {
    BlockingBody body = [advanced, mode = call.text("mode")]() -> CommandResult {
      auto d = advanced();
      return settings_answer(settings::advanced_select_route_mode(d, mode));
    };
    co_return co_await base::run_blocking(shared->runtime, std::move(body), std::string(kSettingsBlockingJobFailedText));
  });

  commands.async<"advanced_memory">([shared](auto) -> base::Task<CommandResult> {
    BlockingBody body = [shared]() -> CommandResult {
      return nlohmann::json::parse(
          base::json::dump(settings::write_memory_report(settings::advanced_memory(shared->engine, shared->memory))));
    };
    co_return co_await base::run_blocking(shared->runtime, std::move(body), std::string(kSettingsBlockingJobFailedText));
  });
}

}  // namespace app
