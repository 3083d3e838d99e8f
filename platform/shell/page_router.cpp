#include "platform/shell/page_router.h"

#include <algorithm>
#include <optional>

#include <fmt/format.h>

namespace platform::shell {
namespace {

using nlohmann::json;
// The answer of a component's command, or nullopt when the component has no such command.
using Routed = std::optional<base::Result<json>>;

int int_arg(const json& args, const char* key, int fallback) {
  auto it = args.find(key);
  if (it == args.end() || !it->is_number()) return fallback;
  return it->get<int>();
}

bool bool_arg(const json& args, const char* key, bool fallback) {
  auto it = args.find(key);
  if (it == args.end() || !it->is_boolean()) return fallback;
  return it->get<bool>();
}

std::string optional_text_arg(const json& args, const char* key, std::string fallback) {
  auto it = args.find(key);
  if (it == args.end() || !it->is_string()) return fallback;
  return it->get<std::string>();
}

base::Result<std::string> text_arg(const json& args, const char* key) {
  auto it = args.find(key);
  if (it == args.end() || !it->is_string()) {
    return base::fail(fmt::format("missing text argument `{}`", key));
  }
  return it->get<std::string>();
}

// Positions and sizes go to the page in device pixels.
json monitor_json(const std::optional<Monitor>& monitor) {
  if (!monitor) return nullptr;
  const int scale = monitor->scale;
  return {{"name", monitor->name ? json(*monitor->name) : json(nullptr)},
          {"position", {{"x", monitor->x * scale}, {"y", monitor->y * scale}}},
          {"size", {{"width", monitor->width * scale}, {"height", monitor->height * scale}}},
          {"scaleFactor", scale}};
}

json labels_json(const WindowFacet& windows) {
  json labels = json::array();
  for (const auto& label : windows.window_labels()) labels.push_back(label);
  return labels;
}

base::Result<json> done(const base::Status& status) {
  if (!status) return std::unexpected(status.error());
  return nullptr;
}

Routed route_event(WindowFacet& windows, const std::string& command, const json& args) {
  if (command == "listen" || command == "unlisten") return nullptr;  // delivery is page-side
  const std::string event = TRY(text_arg(args, "event"));
  const json payload = args.contains("payload") ? args.at("payload") : json(nullptr);
  if (command == "emit") return done(windows.emit(event, payload));
  if (command == "emit_to") {
    const std::string target = TRY(text_arg(args, "target"));
    // Events to a window that does not exist are dropped, as a broadcast to nobody would be.
    if (windows.has_window(target)) TRY_STATUS(windows.emit_to(target, event, payload));
    return nullptr;
  }
  return std::nullopt;
}

Routed route_webview(WindowFacet& windows, const AppFacts& app, const std::string& command,
                                 const json& args) {
  if (command == "create_webview_window") {
    NewWindow window;
    window.label = TRY(text_arg(args, "label"));
    window.url = optional_text_arg(args, "url", "index.html");
    window.title = optional_text_arg(args, "title", app.name);
    window.width = int_arg(args, "width", 800);
    window.height = int_arg(args, "height", 600);
    window.min_width = int_arg(args, "minWidth", 0);
    window.min_height = int_arg(args, "minHeight", 0);
    window.decorations = bool_arg(args, "decorations", true);
    window.resizable = bool_arg(args, "resizable", true);
    window.visible = bool_arg(args, "visible", true);
    window.always_on_top = bool_arg(args, "alwaysOnTop", false);
    window.skip_taskbar = bool_arg(args, "skipTaskbar", false);
    window.focusable = bool_arg(args, "focusable", true);
    window.focus = bool_arg(args, "focus", true);
    window.fullscreen = bool_arg(args, "fullscreen", false);
    window.transparent = bool_arg(args, "transparent", false);
    window.centered = bool_arg(args, "center", false);
    if (args.contains("x") && args.contains("y")) {
      window.position = std::pair{int_arg(args, "x", 0), int_arg(args, "y", 0)};
    }
    return done(windows.window_create(window));
  }
  if (command == "get_all_webviews") return labels_json(windows);
  return std::nullopt;
}

Routed route_window(WindowFacet& windows, const std::string& caller, const std::string& command,
                                const json& args) {
  const std::string label = optional_text_arg(args, "label", caller);
  if (command == "get_all_windows") return labels_json(windows);
  if (command == "primary_monitor") return monitor_json(windows.primary_monitor());
  if (command == "available_monitors") {
    json list = json::array();
    for (const auto& monitor : windows.monitors()) list.push_back(monitor_json(monitor));
    return list;
  }
  if (command == "cursor_position") {
    const auto [x, y] = windows.cursor_position();
    return json{{"x", x}, {"y", y}};
  }
  // Every other command needs the window; a missing one is the answer whatever the command.
  const WindowFacts facts = TRY(windows.window_facts(label));
  if (command == "close") return done(windows.window_close(label));
  if (command == "show") return done(windows.window_show(label));
  if (command == "hide") return done(windows.window_hide(label));
  if (command == "set_focus") return done(windows.window_focus(label));
  if (command == "start_dragging") return done(windows.window_start_dragging(label));
  if (command == "maximize") return done(windows.window_maximize(label));
  if (command == "unmaximize") return done(windows.window_unmaximize(label));
  if (command == "toggle_maximize") {
    return done(facts.maximized ? windows.window_unmaximize(label) : windows.window_maximize(label));
  }
  if (command == "minimize") return done(windows.window_minimize(label));
  if (command == "unminimize") return done(windows.window_unminimize(label));
  if (command == "center") return done(windows.window_center(label));
  if (command == "set_size") {
    return done(windows.window_set_size(label, std::max(1, int_arg(args, "width", 1)),
                                        std::max(1, int_arg(args, "height", 1))));
  }
  if (command == "set_position") {
    return done(windows.window_set_position(label, int_arg(args, "x", 0), int_arg(args, "y", 0)));
  }
  if (command == "set_fullscreen" || command == "set_simple_fullscreen") {
    return done(windows.window_set_fullscreen(label, bool_arg(args, "fullscreen", false)));
  }
  if (command == "set_decorations") {
    return done(windows.window_set_decorations(label, bool_arg(args, "decorations", true)));
  }
  if (command == "set_title") return done(windows.window_set_title(label, TRY(text_arg(args, "title"))));
  if (command == "is_maximized") return facts.maximized;
  if (command == "is_minimized") return facts.minimized;
  if (command == "is_fullscreen") return facts.fullscreen;
  if (command == "is_focused") return facts.focused;
  if (command == "is_decorated") return facts.decorated;
  if (command == "is_resizable") return facts.resizable;
  if (command == "is_visible") return facts.visible;
  if (command == "is_enabled") return facts.enabled;
  if (command == "is_maximizable" || command == "is_minimizable" || command == "is_closable") return true;
  if (command == "title") return facts.title;
  if (command == "scale_factor") return facts.scale;
  if (command == "outer_position" || command == "inner_position") {
    return json{{"x", facts.x * facts.scale}, {"y", facts.y * facts.scale}};
  }
  if (command == "outer_size" || command == "inner_size") {
    return json{{"width", facts.width * facts.scale}, {"height", facts.height * facts.scale}};
  }
  if (command == "current_monitor") return monitor_json(TRY(windows.window_monitor(label)));
  if (command == "theme") return nullptr;
  return std::nullopt;
}

const char* permission_answer(NotificationPermission permission) {
  switch (permission) {
    case NotificationPermission::kGranted: return "granted";
    case NotificationPermission::kDenied: return "denied";
    case NotificationPermission::kPrompt: return "default";
  }
  return "default";
}

Routed route_notification(NotificationFacet& notifications, const std::string& caller,
                                      const std::string& command, const json& args) {
  if (command == "is_permission_granted") {
    return notifications.notification_permission() == NotificationPermission::kGranted;
  }
  if (command == "request_permission") {
    return permission_answer(notifications.request_notification_permission());
  }
  if (command == "register_listener" || command == "remove_listener") return nullptr;
  if (command == "notify") {
    const std::string title = TRY(text_arg(args, "title"));
    const std::string body = optional_text_arg(args, "body", std::string());
    const json extra = args.contains("extra") ? args.at("extra") : json(nullptr);
    return done(notifications.notify_for_window(title, body, caller, extra));
  }
  return std::nullopt;
}

}  // namespace

base::Result<json> route_page_command(WindowFacet& windows, NotificationFacet& notifications, const AppFacts& app,
                                      const std::string& caller, const std::string& grant, const json& args) {
  const std::string component = grant.substr(0, grant.find('.'));
  const std::string command = grant.substr(grant.find('.') + 1);
  Routed answer;
  if (component == "app") {
    if (command == "version") return app.version;
    if (command == "name") return app.name;
    if (command == "identifier") return app.identifier;
  } else if (component == "event") {
    answer = route_event(windows, command, args);
  } else if (component == "webview") {
    answer = route_webview(windows, app, command, args);
  } else if (component == "window") {
    answer = route_window(windows, caller, command, args);
  } else if (component == "notification") {
    answer = route_notification(notifications, caller, command, args);
  }
  if (answer) return std::move(*answer);
  return base::fail(fmt::format("shell command `{}` is not available", grant));
}

}  // namespace platform::shell
