#include "app/commands_shell.h"

#include <memory>

#include "app/command_registry.h"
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
  CommandRegistry<Registrar::kShell> commands(dispatcher);
  auto shared = std::make_shared<ShellCommandDeps>(std::move(deps));
  auto source = std::make_shared<NotificationSource>(
      NotificationSource{shared->description.identifier, shared->description.product_name});
  platform::shell::Shell& shell = ctx.shell;

  commands.sync<"shell_sync">([&ctx](const auto& call) -> CommandResult {
    auto* tray = ctx.state.try_get<TrayState>();
    if (tray == nullptr) return base::fail(kTrayNotReadyText);
    return null_or(shell_sync(ctx.shell, *tray, record<TraySnapshot>(call, "state")));
  });

  commands.sync<"shell_window_action">([&shell](const auto& call) -> CommandResult {
    return nlohmann::json(TRY(shell_window_action(shell, call.window(), call.text("action"))));
  });

  commands.sync<"autostart_status">([&shell](const auto&) -> CommandResult {
    return nlohmann::json(TRY(autostart_enabled(shell)));
  });

  commands.async<"notification_permission">([&shell, source](auto call) -> base::Task<CommandResult> {
    (void)call.flag("request");  // asking again changes nothing here
    co_return answer(notification_state_json(notification_state(shell, *source)));
  });

  commands.async<"notification_send">([&shell, source](auto call) -> base::Task<CommandResult> {
    co_return null_or(notification_send(shell, *source, call.text("title"), call.text("body"), call.json("push")));
  });

  commands.sync<"notification_open_settings">([shared](const auto&) -> CommandResult {
    return null_or(notification_open_settings(shared->programs));
  });

  commands.sync<"clipboard_write_text">([&shell](const auto& call) -> CommandResult {
    return null_or(clipboard_write_text(shell, call.text("text")));
  });

  commands.sync<"desktop_status">([shared](const auto&) -> CommandResult {
    base::Result<std::filesystem::path> path = base::fail("kernel location unknown");
    if (shared->kernel_executable_path) path = shared->kernel_executable_path();
    return answer(desktop_status(path));
  });
}

}  // namespace app
