#pragma once
// The desktop shell as the backend sees it: its facets (windows and their events, the tray,
// notifications, dialogs) and what belongs to the program as a whole: the UI thread, the
// clipboard, start at login and the run events. The GTK implementation lives beside this file; a
// headless one serves tests. Both answer the page's own commands through one router
// (page_router.h) over these facets.
#include <functional>
#include <optional>
#include <string>

#include "base/result.h"
#include "platform/shell/command_group.h"
#include "platform/shell/dialog_facet.h"
#include "platform/shell/notification_facet.h"
#include "platform/shell/tray_facet.h"
#include "platform/shell/window_facet.h"

namespace platform::shell {

// What a run event hook is told.
enum class RunEvent { kReady, kExitRequested, kExit };

class Shell : public WindowFacet, public TrayFacet, public NotificationFacet, public DialogFacet {
 public:
  ~Shell() override = default;

  // Runs `job` on the UI thread (at once when already there) and does not wait for it.
  virtual void run_on_ui(std::function<void()> job) = 0;

  virtual base::Status clipboard_write_text(const std::string& text) = 0;
  virtual base::Result<bool> autostart_is_enabled() = 0;
  virtual base::Status autostart_enable() = 0;
  virtual base::Status autostart_disable() = 0;

  // The hook returns true to prevent an exit request (which carries an exit code when the
  // program asked for it).
  virtual void on_run_event(
      std::function<bool(RunEvent event, std::optional<int> exit_code)> hook) = 0;

  // Asks the event loop to end with `code`; raises kExitRequested with that code, then kExit.
  virtual void request_exit(int code) = 0;

  // Removes what the shell keeps on disk for the running program (the tray icon's file), as its
  // own teardown at the end of the loop does, for an end of the process that skips that teardown
  // (the update installer takes over). Waits for nothing, the UI thread included.
  virtual void clean_up_before_exit() = 0;

  // The command groups of the shell's optional components, which the bridge serves after the
  // window permissions and which hear of every window that is gone.
  CommandGroups& command_groups() { return command_groups_; }

 private:
  CommandGroups command_groups_;
};

}  // namespace platform::shell
