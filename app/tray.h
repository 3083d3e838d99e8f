#pragma once
// The tray icon and its menu, their labels in the three interface languages, the menu and icon
// handlers, and TrayState, through which the synchronisation commands and the status monitor
// change the menu later.
#include <atomic>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "app/context.h"
#include "base/result.h"
#include "platform/shell/tray_facet.h"

namespace app {

// Ids the menu reports when an item is chosen (the front end receives most of them unchanged).
namespace tray_item {
inline constexpr const char* kStatus = "status";
inline constexpr const char* kDashboard = "dashboard";
inline constexpr const char* kStop = "stop";
inline constexpr const char* kQuit = "quit";
inline constexpr const char* kRouteRule = "route:rule";
inline constexpr const char* kRouteGlobal = "route:global";
inline constexpr const char* kRouteDirect = "route:direct";
inline constexpr const char* kRefreshRoutes = "refresh-routes";
inline constexpr const char* kNodes = "nodes";
inline constexpr const char* kProxy = "proxy";
inline constexpr const char* kModeSystem = "mode:system";
inline constexpr const char* kModeTun = "mode:tun";
// Brings the main window forward; no item carries it, but the handler answers it.
inline constexpr const char* kShow = "show";
// The two submenus, so that their titles can be relabelled; the menu never reports them.
inline constexpr const char* kRouteMenu = "menu:route";
inline constexpr const char* kProxyMenu = "menu:proxy";
}  // namespace tray_item

// One text in Chinese, English and Russian.
struct Label {
  std::string_view zh;
  std::string_view en;
  std::string_view ru;
};

namespace tray_label {
inline constexpr Label kDashboard{"仪表盘", "Dashboard", "Панель управления"};
inline constexpr Label kRefreshRoutes{"刷新线路", "Refresh servers", "Обновить серверы"};
inline constexpr Label kNodes{"选择线路", "Choose a server", "Выбрать сервер"};
inline constexpr Label kProxy{"代理设置", "Proxy settings", "Настройки прокси"};
inline constexpr Label kStop{"断开连接", "Disconnect", "Отключиться"};
inline constexpr Label kRouteMenu{"规则模式", "Routing mode", "Режим маршрутизации"};
inline constexpr Label kRouteRule{"规则模式", "Rule-based", "По правилам"};
inline constexpr Label kRouteGlobal{"全局代理", "Global proxy", "Весь трафик через прокси"};
inline constexpr Label kRouteDirect{"全局直连", "Direct connection", "Прямое соединение"};
inline constexpr Label kProxyMenu{"代理", "Proxy", "Прокси"};
inline constexpr Label kModeSystem{"系统代理", "System proxy", "Системный прокси"};
inline constexpr Label kModeTun{"TUN 模式", "TUN mode", "Режим TUN"};
// The word before the application name.
inline constexpr Label kQuit{"退出", "Quit", "Выйти из"};
inline constexpr Label kEngineStopped{"内核未运行", "Engine stopped", "Ядро остановлено"};
// Followed by " · " and the engine name.
inline constexpr Label kEngineRunning{"内核运行中", "Engine running", "Ядро запущено"};
inline constexpr Label kNotConnected{"未连接", "Not connected", "Не подключено"};
inline constexpr Label kConnected{"已连接", "Connected", "Подключено"};
}  // namespace tray_label

// The English text for exactly "en", the Russian one for exactly "ru", else the Chinese one
// ("", "zh", "en-US" and "EN" included).
std::string pick_language_text(std::string_view language, std::string_view zh, std::string_view en,
                               std::string_view ru);
std::string pick_language_text(std::string_view language, const Label& label);

// "{name} · {word}", the form of the tooltip.
std::string tray_tooltip(std::string_view app_name, std::string_view word);

// A handle on one menu entry. Copies address the same entry, so a change through any of them
// shows in the menu; the shell carries the change out on the UI thread and waits for it, so a
// handle may be used from any thread.
class MenuItem {
 public:
  MenuItem() = default;
  MenuItem(platform::shell::TrayFacet& tray, std::string id) : shell_(&tray), id_(std::move(id)) {}

  const std::string& id() const { return id_; }
  base::Status set_text(const std::string& text) const;
  base::Status set_checked(bool checked) const;
  base::Status set_enabled(bool enabled) const;

 private:
  base::Status check() const;

  platform::shell::TrayFacet* shell_ = nullptr;
  std::string id_;
};

struct TrayItemLabels {
  MenuItem item;
  Label label;
};

struct RouteItem {
  std::string mode;  // the front end's route mode: "rule", "global" or "direct"
  MenuItem item;
};

// Registered once the tray's items exist; never replaced.
struct TrayState {
  std::vector<TrayItemLabels> labeled_items;  // dashboard, refresh-routes, nodes, proxy, stop
  std::vector<RouteItem> route_items;         // rule, global, direct
  MenuItem proxy_menu;
  MenuItem quit_item;
  MenuItem route_menu;
  MenuItem system_item;
  MenuItem tun_item;

  std::string app_name() const;
  void set_app_name(std::string name);
  std::string ui_language() const;
  void set_ui_language(std::string language);

  // Set once the tray icon exists; the icon and its tooltip are left alone before that.
  std::atomic<bool> icon_created{false};

 private:
  mutable std::mutex app_name_lock_;
  std::string app_name_;
  mutable std::mutex ui_language_lock_;
  std::string ui_language_;  // empty: Chinese
};

// The two items the status monitor keeps current.
struct TrayItems {
  MenuItem status;
  MenuItem stop;
};

struct TrayOptions {
  // The product name of the application description.
  std::optional<std::string> product_name;
  // The description's default window icon; a drawn one stands in when there is none.
  std::optional<platform::shell::TrayIcon> icon;
};

// The product name, or "客户端" when the build carries none.
std::string application_name(const std::optional<std::string>& product_name);

// The `quit` item with `text` and the accelerator (the shell leaves out one it cannot read).
platform::shell::MenuEntry build_quit_item(const std::string& text);

// The menu at creation, top to bottom, with the Chinese texts and the initial states.
std::vector<platform::shell::MenuEntry> initial_tray_menu(const std::string& app_name);

// Builds the menu, registers TrayState, creates the icon and installs the menu handler. Any
// failure is fatal for start-up.
base::Result<TrayItems> build_tray(AppContext& ctx, const TrayOptions& options);

// The menu handler, on the UI thread: "show" brings the window forward, "stop" and "quit" start
// their tasks, any other id brings the window forward and tells the front end. An empty id is a
// click on the icon (the shell reports only the left button's release), which shows the window.
void on_tray_menu_event(AppContext& ctx, const std::string& id);

}  // namespace app
