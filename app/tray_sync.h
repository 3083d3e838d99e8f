#pragma once
// Keeping the tray and the main window in step with the front end: `shell_sync` applies a
// snapshot of the front end's state to the menu, the icon, the tooltip and the window title;
// `shell_window_action` lets the page, which draws its own title bar, work its window.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "app/tray.h"
#include "base/result.h"
#include "platform/shell/shell.h"

namespace app {

inline constexpr const char* kInvalidAppNameText = "应用名称无效";
inline constexpr const char* kInvalidTrayIconText = "托盘图标无效";
inline constexpr const char* kMainWindowOnlyText = "只允许控制主窗口";
inline constexpr const char* kUnsupportedWindowActionText = "不支持的窗口操作";
inline constexpr const char* kTrayNotReadyText = "the tray is not ready yet";

// The `state` argument of shell_sync.
struct TraySnapshot {
  std::string name;
  std::optional<std::vector<std::uint8_t>> icon;  // 32 x 32 RGBA when given
  std::string language;
  std::string route_mode;
  std::string connection_mode;
  std::optional<bool> system_proxy_enabled;
  std::optional<bool> tun_enabled;
  bool busy = false;
  bool allow_route = false;
  bool allow_system = false;
  bool allow_tun = false;
  bool running = false;
};

// Reads the record with the JSON reader's texts ("missing field `name`", "invalid type: ...").
// Absent `language` and `connectionMode` are empty and absent `busy` is false, but none of the
// three may be null.
base::Result<TraySnapshot> read_tray_snapshot(const nlohmann::json& value);

// Not blank after trimming white space, at most 40 characters as given, no control character;
// else "应用名称无效".
base::Status check_app_name(std::string_view name);

struct ConnectionFlags {
  bool system_proxy = false;
  bool tun = false;
  bool operator==(const ConnectionFlags&) const = default;
};
// The explicit flags when given, else whether `connectionMode` names the entrance.
ConnectionFlags resolve_connection_flags(const TraySnapshot& snapshot);

// Applies `snapshot`. Menu texts that cannot be set fail the call (with what changed before
// staying changed); check marks, availability, the tooltip and the title are best effort.
base::Status shell_sync(platform::shell::Shell& shell, TrayState& tray, const TraySnapshot& snapshot);

// Works the main window for the page in `window`; answers whether it is maximised afterwards.
base::Result<bool> shell_window_action(platform::shell::WindowFacet& shell, const std::string& window,
                                       const std::string& action);

}  // namespace app
