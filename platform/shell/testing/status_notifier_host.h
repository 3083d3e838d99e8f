#pragma once
// A tray host for tests, speaking to tray icons the way a desktop panel does: it is the session
// bus's StatusNotifier watcher (org.kde.StatusNotifierWatcher) and its one host, it learns of the
// icons that register, reads an icon's properties and its menu (com.canonical.dbusmenu), and
// opens the menu and clicks an item by the texts the user sees.
#include <chrono>
#include <condition_variable>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <gio/gio.h>

#include "base/result.h"

namespace platform::shell::testing {

// One registered tray icon: the bus name of its program and the object path of the icon.
struct TrayItemAddress {
  std::string bus_name;
  std::string object_path;
};

// One entry of a tray menu as the host reads it. Defaults are those of the menu protocol for a
// property the menu leaves out.
struct HostMenuEntry {
  int id = 0;
  std::string label;
  bool separator = false;
  bool enabled = true;
  bool visible = true;
  bool checkmark = false;  // a check item
  bool checked = false;
  std::vector<HostMenuEntry> children;
};

// The menu rendered one entry a line, children indented by two blanks: "---" for a separator,
// "[x] " or "[ ] " before a check item's label, " (disabled)" after a disabled entry's, hidden
// entries left out. What a user would see, in a form a test can compare.
std::string render_menu(const std::vector<HostMenuEntry>& entries);

class StatusNotifierHost {
 public:
  // Owns the watcher's name on the session bus; fails when another watcher owns it.
  static base::Result<std::unique_ptr<StatusNotifierHost>> start(std::chrono::milliseconds timeout);
  ~StatusNotifierHost();
  StatusNotifierHost(const StatusNotifierHost&) = delete;
  StatusNotifierHost& operator=(const StatusNotifierHost&) = delete;

  // The first icon registered, waiting up to `timeout` for one.
  std::optional<TrayItemAddress> wait_for_item(std::chrono::milliseconds timeout);

  // A property of the icon's org.kde.StatusNotifierItem interface, as text (strings and object
  // paths only).
  base::Result<std::string> item_text_property(const TrayItemAddress& item,
                                               const std::string& name);

  // The icon's whole menu, read afresh.
  base::Result<std::vector<HostMenuEntry>> menu(const TrayItemAddress& item);

  // What a panel does on a left click on the icon: the item's Activate at the pointer.
  base::Status activate(const TrayItemAddress& item);
  // What a panel does when the user opens the icon's menu: tells the menu it is about to show
  // and that it opened.
  base::Status open_menu(const TrayItemAddress& item);
  // Clicks the entry whose label path matches (a submenu's title, then the entry's label), as
  // the user does in the open menu, then closes the menu. Fails when the entry is missing or
  // disabled, or the click is not delivered.
  base::Status click(const TrayItemAddress& item, const std::vector<std::string>& label_path);

 private:
  StatusNotifierHost() = default;
  void run();
  base::Result<std::string> menu_path(const TrayItemAddress& item);
  base::Status menu_event(const TrayItemAddress& item, const std::string& path, int id,
                          const char* event);

  // The bus callbacks, on the host's thread.
  struct Callbacks;
  friend struct Callbacks;

  GMainContext* context_ = nullptr;
  GMainLoop* loop_ = nullptr;
  GDBusConnection* bus_ = nullptr;
  guint registration_ = 0;
  guint owner_ = 0;
  std::thread thread_;

  std::mutex mutex_;
  std::condition_variable changed_;
  std::optional<bool> name_owned_;  // set once the bus answered the name request
  std::vector<TrayItemAddress> items_;
};

}  // namespace platform::shell::testing
