#include "app/commands_maintenance.h"

#include <string>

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
  settings::MaintenanceCommands& c = deps->commands;
  dispatcher.set_sync_body("maintenance_status", [&c](const CommandCall&) { return answer(c.status()); });
  dispatcher.set_sync_body("maintenance_set", [&c](const CommandCall& call) {
    return answer(c.set(call.text("key"), call.flag("enabled")));
  });
  dispatcher.set_sync_body("maintenance_proxy_state", [&c](const CommandCall&) { return answer(c.proxy_state()); });
  dispatcher.set_sync_body("maintenance_proxy_toggle",
                           [&c](const CommandCall& call) { return answer(c.proxy_toggle(call.flag("enabled"))); });
  dispatcher.set_sync_body("maintenance_proxy_save", [&c](const CommandCall& call) {
    return answer(c.proxy_save(call.flag("enabled"), call.text("url"), call.text("username"), call.text("password")));
  });
  dispatcher.set_sync_body("maintenance_proxy_entries", [&c](const CommandCall&) { return answer(c.proxy_entries()); });
  dispatcher.set_sync_body("maintenance_proxy_entry_save", [&c](const CommandCall& call) {
    return answer(c.proxy_entry_save(call.optional_text("id"), call.text("name"), call.text("url"),
                                     call.text("username"), call.text("password")));
  });
  dispatcher.set_sync_body("maintenance_proxy_entry_remove",
                           [&c](const CommandCall& call) { return answer(c.proxy_entry_remove(call.text("id"))); });
  dispatcher.set_sync_body("maintenance_proxy_entry_select",
                           [&c](const CommandCall& call) { return answer(c.proxy_entry_select(call.text("id"))); });
  dispatcher.set_sync_body("maintenance_proxy_select",
                           [&c](const CommandCall& call) { return answer(c.proxy_select(call.flag("enabled"))); });

  dispatcher.set_async_body("maintenance_proxy_sync", [deps](CommandCall) -> base::Task<CommandResult> {
    BlockingBody body = [deps]() -> CommandResult { return answer(settings::sync_provider_proxy(deps->sync)); };
    co_return co_await base::run_blocking(deps->runtime, std::move(body),
                                          std::string(settings::kSyncNotCompletedText));
  });
  dispatcher.set_async_body("maintenance_proxy_ping", [deps](CommandCall call) -> base::Task<CommandResult> {
    BlockingBody body = [deps, id = call.text("id")]() -> CommandResult {
      const std::int64_t delay = TRY(settings::probe_proxy(deps->probe, id));
      return nlohmann::json(delay);
    };
    co_return co_await base::run_blocking(deps->runtime, std::move(body),
                                          std::string(settings::kProbeNotCompletedText));
  });
  dispatcher.set_async_body("maintenance_run", [deps](CommandCall call) -> base::Task<CommandResult> {
    BlockingBody body = [deps, action = call.text("action")]() -> CommandResult {
      return nlohmann::json(TRY(settings::run_maintenance_action(deps->paths, deps->windows, action)));
    };
    co_return co_await base::run_blocking(deps->runtime, std::move(body), std::string(kMaintenanceTaskFailedText));
  });
}

}  // namespace app
