#pragma once
// The command bodies of the tray and window synchronisation, notifications, clipboard, start at
// login and desktop status.
#include <filesystem>
#include <functional>

#include "app/app.h"
#include "app/context.h"
#include "app/dispatcher.h"
#include "base/result.h"
#include "platform/system_programs.h"

namespace app {

struct ShellCommandDeps {
  // The application description's identifier and product name.
  AppDescription description;
  // Starts the program that opens the system's notification settings.
  platform::SystemPrograms& programs;
  // The kernel executable `resources/cores/pelk.exe` of the installation, or why it is unknown.
  std::function<base::Result<std::filesystem::path>()> kernel_executable_path;
};

// The kernel executable under the install directory's resources.
base::Result<std::filesystem::path> kernel_executable_path(const platform::Paths& paths);

// Replaces the bodies of autostart_status, notification_permission, notification_send,
// notification_open_settings, desktop_status, shell_sync, shell_window_action and
// clipboard_write_text, and the reader of the TraySnapshot record. `ctx` and `deps.programs`
// must outlive the dispatcher.
void register_shell_commands(Dispatcher& dispatcher, AppContext& ctx, ShellCommandDeps deps);

}  // namespace app
