#pragma once
// The desktop shell as the backend sees it: windows by label, the tray, events to the front end,
// notifications, clipboard, start at login, dialogs, single instance and the UI thread.
// The GTK implementation lives beside this file; a headless one serves tests.
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "base/result.h"

namespace platform::shell {

inline constexpr const char* kMainWindow = "main";

// One menu entry of the tray. Plain items and check items carry an id that the menu reports
// when chosen; a submenu may carry one so that its title can be changed (it is never reported);
// separators have none.
struct MenuEntry {
  enum class Kind { kItem, kCheck, kSeparator, kSubmenu };
  Kind kind = Kind::kItem;
  std::string id;
  std::string text;
  bool enabled = true;
  bool checked = false;
  std::string accelerator;          // e.g. "CmdOrCtrl+Q"; empty for none
  std::vector<MenuEntry> children;  // for submenus
};

struct TrayIcon {
  int width = 32;
  int height = 32;
  std::vector<std::uint8_t> rgba;  // width * height * 4 bytes
};

enum class NotificationPermission { kGranted, kDenied, kPrompt };

struct FileFilter {
  std::string name;
  std::vector<std::string> extensions;
};

struct DialogOptions {
  std::string title;
  std::string default_path;
  std::vector<FileFilter> filters;
  bool multiple = false;
};

// What a window event or run event hook is told. kCloseRequested may be prevented.
enum class WindowEvent { kCloseRequested, kFocused, kDestroyed };
enum class RunEvent { kReady, kExitRequested, kExit };

class Shell {
 public:
  virtual ~Shell() = default;

  // Runs `job` on the UI thread (at once when already there) and does not wait for it.
  virtual void run_on_ui(std::function<void()> job) = 0;

  // Windows, addressed by label. Every call on a label with no window fails with a text.
  virtual bool has_window(const std::string& label) const = 0;
  virtual base::Status window_show(const std::string& label) = 0;
  virtual base::Status window_hide(const std::string& label) = 0;
  virtual base::Status window_unminimize(const std::string& label) = 0;
  virtual base::Status window_minimize(const std::string& label) = 0;
  virtual base::Status window_maximize(const std::string& label) = 0;
  virtual base::Status window_unmaximize(const std::string& label) = 0;
  virtual base::Result<bool> window_is_maximized(const std::string& label) = 0;
  virtual base::Result<bool> window_is_visible(const std::string& label) = 0;
  virtual base::Status window_focus(const std::string& label) = 0;
  virtual base::Status window_center(const std::string& label) = 0;
  virtual base::Status window_set_title(const std::string& label, const std::string& title) = 0;
  // The labels of the open windows, in no particular order.
  virtual std::vector<std::string> window_labels() const = 0;
  // Clears the window's web view caches (memory and disk); its web storage stays.
  virtual base::Status window_clear_browsing_data(const std::string& label) = 0;

  // Events to the front end: to every window, or to one window by label.
  virtual base::Status emit(const std::string& event, const nlohmann::json& payload) = 0;
  virtual base::Status emit_to(const std::string& label, const std::string& event,
                               const nlohmann::json& payload) = 0;

  // Tray: the menu is built once; items are then changed by id.
  virtual base::Status tray_create(const std::vector<MenuEntry>& menu, const TrayIcon& icon,
                                   const std::string& tooltip) = 0;
  virtual base::Status menu_set_text(const std::string& id, const std::string& text) = 0;
  virtual base::Status menu_set_checked(const std::string& id, bool checked) = 0;
  virtual base::Status menu_set_enabled(const std::string& id, bool enabled) = 0;
  virtual base::Status tray_set_icon(const TrayIcon& icon) = 0;
  virtual base::Status tray_set_tooltip(const std::string& tooltip) = 0;
  // Called on the UI thread with the id of the chosen item, or "" for a click on the icon.
  virtual void on_menu(std::function<void(const std::string& id)> handler) = 0;

  // Notifications, clipboard, start at login.
  virtual NotificationPermission notification_permission() = 0;
  virtual base::Status notify(const std::string& title, const std::string& body) = 0;
  virtual base::Status clipboard_write_text(const std::string& text) = 0;
  virtual base::Result<bool> autostart_is_enabled() = 0;
  virtual base::Status autostart_enable() = 0;
  virtual base::Status autostart_disable() = 0;

  // Native dialogs; an empty result means the user cancelled.
  virtual base::Result<std::vector<std::string>> dialog_open(const DialogOptions& options) = 0;
  virtual base::Result<std::optional<std::string>> dialog_save(const DialogOptions& options) = 0;

  // Hooks. The window hook returns true to prevent a close request; the run hook returns true
  // to prevent an exit request (which carries an exit code when the program asked for it).
  virtual void on_window_event(
      std::function<bool(const std::string& label, WindowEvent event)> hook) = 0;
  virtual void on_run_event(
      std::function<bool(RunEvent event, std::optional<int> exit_code)> hook) = 0;

  // Asks the event loop to end with `code`; raises kExitRequested with that code, then kExit.
  virtual void request_exit(int code) = 0;
};

}  // namespace platform::shell
