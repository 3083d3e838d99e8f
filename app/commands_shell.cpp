#include "app/commands_shell.h"

#include <any>
#include <memory>

#include "app/desktop_status.h"
#include "app/notifications.h"
#include "app/tray_sync.h"
#include "platform/paths.h"

namespace app {

namespace {

CommandResult null_or(const base::Status& status) {
  TRY_STATUS(status);
  return nlohmann::json(nullptr);
}

// The answer keeps its members in the record's order as far as the dispatcher's value allows.
nlohmann::json answer(const nlohmann::ordered_json& record) { return nlohmann::json(record); }

}  // namespace

base::Result<std::filesystem::path> kernel_executable_path(const platform::Paths& paths) {
  return TRY(paths.resources_dir()) / "cores" / "pelk.exe";
}

void register_shell_commands(Dispatcher& dispatcher, AppContext& ctx, ShellCommandDeps deps) {
  auto shared = std::make_shared<ShellCommandDeps>(std::move(deps));
  auto source = std::make_shared<NotificationSource>(
      NotificationSource{shared->description.identifier, shared->description.product_name});
  platform::shell::Shell& shell = ctx.shell;

  dispatcher.set_record_reader("TraySnapshot", [](const nlohmann::json& v) -> base::Result<std::any> {
    return std::any(TRY(read_tray_snapshot(v)));
  });

  dispatcher.set_sync_body("shell_sync", [&ctx](const CommandCall& call) -> CommandResult {
    const auto* snapshot = call.record<TraySnapshot>("state");
    auto* tray = ctx.state.try_get<TrayState>();
    if (snapshot == nullptr || tray == nullptr) return base::fail(kTrayNotReadyText);
    return null_or(shell_sync(ctx.shell, *tray, *snapshot));
  });

  dispatcher.set_sync_body("shell_window_action", [&shell](const CommandCall& call) -> CommandResult {
    return nlohmann::json(TRY(shell_window_action(shell, call.window(), call.text("action"))));
  });

  dispatcher.set_sync_body("autostart_status", [&shell](const CommandCall&) -> CommandResult {
    return nlohmann::json(TRY(autostart_enabled(shell)));
  });

  dispatcher.set_async_body("notification_permission",
                            [&shell, source](CommandCall call) -> base::Task<CommandResult> {
                              (void)call.flag("request");  // asking again changes nothing here
                              co_return answer(notification_state_json(notification_state(shell, *source)));
                            });

  dispatcher.set_async_body("notification_send", [&shell, source](CommandCall call) -> base::Task<CommandResult> {
    co_return null_or(notification_send(shell, *source, call.text("title"), call.text("body"), call.json("push")));
  });

  dispatcher.set_sync_body("notification_open_settings", [shared](const CommandCall&) -> CommandResult {
    return null_or(notification_open_settings(shared->programs));
  });

  dispatcher.set_sync_body("clipboard_write_text", [&shell](const CommandCall& call) -> CommandResult {
    return null_or(clipboard_write_text(shell, call.text("text")));
  });

  dispatcher.set_sync_body("desktop_status", [shared](const CommandCall&) -> CommandResult {
    base::Result<std::filesystem::path> path = base::fail("kernel location unknown");
    if (shared->kernel_executable_path) path = shared->kernel_executable_path();
    return answer(desktop_status(path));
  });
}

}  // namespace app
