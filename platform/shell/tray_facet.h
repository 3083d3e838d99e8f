#pragma once
// The tray icon and its menu: built once, then changed item by item.
#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "base/result.h"

namespace platform::shell {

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

class TrayFacet {
 public:
  virtual ~TrayFacet() = default;

  virtual base::Status tray_create(const std::vector<MenuEntry>& menu, const TrayIcon& icon,
                                   const std::string& tooltip) = 0;
  virtual base::Status menu_set_text(const std::string& id, const std::string& text) = 0;
  virtual base::Status menu_set_checked(const std::string& id, bool checked) = 0;
  virtual base::Status menu_set_enabled(const std::string& id, bool enabled) = 0;
  virtual base::Status tray_set_icon(const TrayIcon& icon) = 0;
  virtual base::Status tray_set_tooltip(const std::string& tooltip) = 0;
  // Called on the UI thread with the id of the chosen item, or "" for a click on the icon.
  virtual void on_menu(std::function<void(const std::string& id)> handler) = 0;
};

}  // namespace platform::shell
