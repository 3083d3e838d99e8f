#pragma once
// How the process ends: the quit sequence, the tray's stop, and the shell's window and run
// events.
#include <optional>
#include <string>

#include "app/context.h"
#include "base/runtime.h"
#include "platform/shell/shell.h"

namespace app {

// Quit: sets the exiting flag (a quit already under way makes this one end at once), tells the
// page the stop is the user's, stops the engine and restores the network, then asks the shell to
// exit with 0. On failure the flag is
// cleared, the main window shown and "network-recovery-error" sent with "退出清理未完成：{error}".
base::Task<void> quit_app(AppContext& ctx);

// The tray's stop: tells the page the stop is the user's and stops the engine; on failure shows the main window and sends
// "network-recovery-error" with the bare error text. Leaves the exiting flag alone.
base::Task<void> disconnect_from_tray(AppContext& ctx);

// Start the two above as tasks without waiting (the tray's quit and stop items).
void start_quit_app(AppContext& ctx);
void start_disconnect_from_tray(AppContext& ctx);

// The window-event hook: answers true to prevent the event. Closing the main window hides it
// unless the client is exiting.
bool on_window_event(AppContext& ctx, const std::string& label, platform::shell::WindowEvent event);

// The run-event hook for exit requests and the final exit: answers true to prevent the event.
bool on_run_event(AppContext& ctx, platform::shell::RunEvent event, std::optional<int> exit_code);

}  // namespace app
