#pragma once
// The tray icon as a StatusNotifierItem on the session bus. A desktop panel (the tray host) finds
// it through the StatusNotifierWatcher, draws its icon from the icon folder, shows its menu (the
// GTK menu exported over dbusmenu, so the menu items' own signals report the choices) and calls
// Activate on a left click, which the item reports so the main window can come forward.
//
// Everything runs on the UI thread: the bus callbacks arrive on the default main context.
#include <gio/gio.h>
#include <gtk/gtk.h>

#include <functional>
#include <memory>
#include <string>

#include "base/result.h"

namespace platform::shell {

struct TrayLook {
  std::string icon_dir;   // the folder of the icon file
  std::string icon_name;  // the icon file's name without ".png"
  std::string title;      // also the tooltip
};

class StatusNotifierItem {
 public:
  // `menu` stays referenced by the item; `on_activate` runs for a left click on the icon.
  static base::Result<std::unique_ptr<StatusNotifierItem>> create(std::string id, GtkWidget* menu, TrayLook look,
                                                                  std::function<void()> on_activate);
  ~StatusNotifierItem();
  StatusNotifierItem(const StatusNotifierItem&) = delete;
  StatusNotifierItem& operator=(const StatusNotifierItem&) = delete;

  // Announces the item to the watcher; called whenever a watcher (re)appears.
  void register_with_watcher();
  void set_icon(const std::string& icon_dir, const std::string& icon_name);
  void set_title(const std::string& title);

  struct Impl;

 private:
  explicit StatusNotifierItem(std::unique_ptr<Impl> impl);
  std::unique_ptr<Impl> impl_;
};

}  // namespace platform::shell
