#include "app/commands_maintenance.h"

#include <string>

#include "app/command_registry.h"

namespace app {
namespace {

using BlockingBody = std::function<CommandResult()>;

CommandResult answer(base::Result<settings::View> result) {
  if (!result) return std::unexpected(std::move(result).error());
  return nlohmann::json::parse(result->dump());
}

}  // namespace

settings::AutostartSwitch shell_autostart_switch(platform::shell::Shell& shell) {
  return settings::AutostartSwitch{[&shell](bool enabled) -> base::Status {
    return enabled ? shell.autostart_enable() : shell.autostart_disable();
  }};
}

std::function<base::Result<bool>()> shell_autostart_reader(platform::shell::Shell& shell) {
  return [&shell] { return shell.autostart_is_enabled(); };
}

void register_maintenance_commands(Dispatcher& dispatcher, std::shared_ptr<MaintenanceCommandDeps> deps) {
  CommandRegistry<Registrar::kMaintenance> commands(dispatcher);
  settings::MaintenanceCommands& c = deps->commands;
  commands.sync<"maintenance_status">([&c](const auto&) { return answer(c.status()); });
  commands.sync<"maintenance_set">([&c](const auto& call) {
    return answer(c.set(call.text("key"), call.flag("enabled")));
  });
  commands.sync<"maintenance_proxy_state">([&c](const auto&) { return answer(c.proxy_state()); });
  commands.sync<"maintenance_proxy_toggle">(
      [&c](const auto& call) { return answer(c.proxy_toggle(call.flag("enabled"))); });
  commands.sync<"maintenance_proxy_save">([&c](const auto& call) {
    return answer(c.proxy_save(call.flag("enabled"), call.text("url"), call.text("username"), call.text("password")));
  });
  commands.sync<"maintenance_proxy_entries">([&c](const auto&) { return answer(c.proxy_entries()); });
  commands.sync<"maintenance_proxy_entry_save">([&c](const auto& call) {
    return answer(c.proxy_entry_save(call.optional_text("id"), call.text("name"), call.text("url"),
                                     call.text("username"), call.text("password")));
  });
  commands.sync<"maintenance_proxy_entry_remove">(
      [&c](const auto& call) { return answer(c.proxy_entry_remove(call.text("id"))); });
  commands.sync<"maintenance_proxy_entry_select">(
      [&c](const auto& call) { return answer(c.proxy_entry_select(call.text("id"))); });
  commands.sync<"maintenance_proxy_select">(
      [&c](const auto& call) { return answer(c.proxy_select(call.flag("enabled"))); });

  commands.async<"maintenance_proxy_sync">([deps](auto) -> base::Task<CommandResult> {
    BlockingBody body = [deps]() -> CommandResult { return answer(settings::sync_provider_proxy(deps->sync)); };
    co_return co_await base::run_blocking(deps->runtime, std::move(body),
                                          std::string(settings::kSyncNotCompletedText));
  });
  commands.async<"maintenance_proxy_ping">([deps](auto call) -> base::Task<CommandResult> {
    BlockingBody body = [deps, id = call.text("id")]() -> CommandResult {
      const std::int64_t delay = TRY(settings::probe_proxy(deps->probe, id));
      return nlohmann::json(delay);
    };
    co_return co_await base::run_blocking(deps->runtime, std::move(body),
                                          std::string(settings::kProbeNotCompletedText));
  });
  commands.async<"maintenance_run">([deps](auto call) -> base::Task<CommandResult> {
    BlockingBody body = [deps, action = call.text("action")]() -> CommandResult {
      return nlohmann::json(TRY(settings::run_maintenance_action(deps->paths, deps->windows, action)));
    };
    co_return co_await base::run_blocking(deps->runtime, std::move(body), std::string(kMaintenanceTaskFailedText));
  });
}

}  // namespace app
