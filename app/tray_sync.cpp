#include "app/tray_sync.h"

#include <fmt/format.h>

#include "app/constants.h"
#include "base/json.h"
#include "base/text.h"

namespace app {

namespace json = base::json;
using platform::shell::kMainWindow;

namespace {

// A field that may be absent (then `fallback`) but not null.
template <class T>
base::Result<T> defaulted(const json::RecordReader& r, std::string_view field, T fallback) {
  TRY_STATUS(r.status());
  const json::Json* v = r.find(field);
  if (v == nullptr) return fallback;
  return json::read<T>(*v);
}

}  // namespace

base::Result<TraySnapshot> read_tray_snapshot(const nlohmann::json& value) {
  json::RecordReader r(value, "struct TraySnapshot",
                       {"name", "icon", "language", "routeMode", "connectionMode", "systemProxyEnabled",
                        "tunEnabled", "busy", "allowRoute", "allowSystem", "allowTun", "running"});
  TraySnapshot s;
  s.name = TRY(r.required<std::string>("name"));
  s.icon = TRY(r.optional<std::vector<std::uint8_t>>("icon"));
  s.language = TRY(defaulted<std::string>(r, "language", ""));
  s.route_mode = TRY(r.required<std::string>("routeMode"));
  s.connection_mode = TRY(defaulted<std::string>(r, "connectionMode", ""));
  s.system_proxy_enabled = TRY(r.optional<bool>("systemProxyEnabled"));
  s.tun_enabled = TRY(r.optional<bool>("tunEnabled"));
  s.busy = TRY(defaulted<bool>(r, "busy", false));
  s.allow_route = TRY(r.required<bool>("allowRoute"));
  s.allow_system = TRY(r.required<bool>("allowSystem"));
  s.allow_tun = TRY(r.required<bool>("allowTun"));
  s.running = TRY(r.required<bool>("running"));
  return s;
}

base::Status check_app_name(std::string_view name) {
  auto chars = base::text::char_count(name);
  if (!chars || *chars > kAppNameMaxChars || base::text::trim(name).empty() || base::text::has_control(name)) {
    return base::fail(kInvalidAppNameText);
  }
  return {};
}

ConnectionFlags resolve_connection_flags(const TraySnapshot& snapshot) {
  return ConnectionFlags{
      snapshot.system_proxy_enabled.value_or(snapshot.connection_mode == "system"),
      snapshot.tun_enabled.value_or(snapshot.connection_mode == "tun"),
  };
}

base::Status shell_sync(platform::shell::Shell& shell, TrayState& tray, const TraySnapshot& snapshot) {
  TRY_STATUS(check_app_name(snapshot.name));
  const std::string& name = snapshot.name;  // used as given, blanks and all
  tray.set_app_name(name);
  tray.set_ui_language(snapshot.language);

  auto pick = [&](const Label& label) { return pick_language_text(snapshot.language, label); };
  TRY_STATUS(tray.quit_item.set_text(fmt::format("{} {}", pick(tray_label::kQuit), name)));
  TRY_STATUS(tray.route_menu.set_text(pick(tray_label::kRouteMenu)));
  TRY_STATUS(tray.proxy_menu.set_text(pick(tray_label::kProxyMenu)));
  for (const auto& entry : tray.labeled_items) TRY_STATUS(entry.item.set_text(pick(entry.label)));
  for (const auto& route : tray.route_items) {
    const Label& label = route.mode == "global"   ? tray_label::kRouteGlobal
                         : route.mode == "direct" ? tray_label::kRouteDirect
                                                  : tray_label::kRouteRule;
    TRY_STATUS(route.item.set_text(pick(label)));
  }
  TRY_STATUS(tray.system_item.set_text(pick(tray_label::kModeSystem)));
  TRY_STATUS(tray.tun_item.set_text(pick(tray_label::kModeTun)));

  // Check marks and availability are cosmetic; the next snapshot sets them again.
  for (const auto& route : tray.route_items) {
    (void)route.item.set_checked(route.mode == snapshot.route_mode);
    (void)route.item.set_enabled(snapshot.allow_route);
  }
  // A checked entrance stays enabled where the operator no longer allows it, so the user can
  // still leave it; nothing is enabled while a connection change is under way.
  const ConnectionFlags flags = resolve_connection_flags(snapshot);
  (void)tray.system_item.set_checked(flags.system_proxy);
  (void)tray.system_item.set_enabled((flags.system_proxy || snapshot.allow_system) && !snapshot.busy);
  (void)tray.tun_item.set_checked(flags.tun);
  (void)tray.tun_item.set_enabled((flags.tun || snapshot.allow_tun) && !snapshot.busy);

  if (tray.icon_created.load()) {
    if (snapshot.icon) {
      if (snapshot.icon->size() != kTrayIconValues) return base::fail(kInvalidTrayIconText);
      platform::shell::TrayIcon icon;
      icon.width = kTrayIconSidePixels;
      icon.height = kTrayIconSidePixels;
      icon.rgba = *snapshot.icon;
      TRY_STATUS(shell.tray_set_icon(icon));
    }
    const Label& word = snapshot.running ? tray_label::kConnected : tray_label::kNotConnected;
    (void)shell.tray_set_tooltip(tray_tooltip(name, pick(word)));
  }

  if (shell.has_window(kMainWindow)) (void)shell.window_set_title(kMainWindow, name);
  return {};
}

base::Result<bool> shell_window_action(platform::shell::WindowFacet& shell, const std::string& window,
                                       const std::string& action) {
  if (window != kMainWindow) return base::fail(kMainWindowOnlyText);
  if (action == "close") {
    TRY_STATUS(shell.window_hide(window));
  } else if (action == "minimize") {
    TRY_STATUS(shell.window_minimize(window));
  } else if (action == "maximize") {
    if (TRY(shell.window_is_maximized(window))) {
      TRY_STATUS(shell.window_unmaximize(window));
    } else {
      TRY_STATUS(shell.window_maximize(window));
    }
  } else if (action != "state") {
    return base::fail(kUnsupportedWindowActionText);
  }
  return shell.window_is_maximized(window);
}

}  // namespace app
