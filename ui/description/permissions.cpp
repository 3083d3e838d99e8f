#include "ui/description/permissions.h"

#include <algorithm>

#include <fmt/core.h>

namespace ui::description {
namespace {

void add(std::vector<std::string>& out, std::string_view component,
         std::initializer_list<std::string_view> commands) {
  for (auto command : commands) out.push_back(fmt::format("{}.{}", component, command));
}

}  // namespace

const std::vector<std::string>& default_grants() {
  static const std::vector<std::string> grants = [] {
    std::vector<std::string> g;
    add(g, "app", {"version", "name", "identifier"});
    add(g, "event", {"listen", "unlisten", "emit", "emit_to"});
    add(g, "menu",
        {"new", "append", "prepend", "insert", "remove", "remove_at", "items", "get", "popup",
         "create_default", "set_as_app_menu", "set_as_window_menu", "text", "set_text",
         "is_enabled", "set_enabled", "set_accelerator", "is_checked", "set_checked",
         "set_icon"});
    add(g, "tray",
        {"new", "get_by_id", "remove_by_id", "set_icon", "set_menu", "set_tooltip", "set_title",
         "set_visible", "set_temp_dir_path", "set_icon_as_template",
         "set_show_menu_on_left_click"});
    add(g, "path",
        {"resolve_directory", "resolve", "normalize", "join", "dirname", "extname", "basename",
         "is_absolute"});
    add(g, "image", {"new", "from_bytes", "from_path", "rgba", "size"});
    add(g, "resources", {"close"});
    add(g, "window",
        {"get_all_windows", "scale_factor", "inner_position", "outer_position", "inner_size",
         "outer_size", "is_fullscreen", "is_minimized", "is_maximized", "is_focused",
         "is_decorated", "is_resizable", "is_maximizable", "is_minimizable", "is_closable",
         "is_visible", "is_enabled", "title", "theme", "current_monitor", "primary_monitor",
         "monitor_from_point", "available_monitors", "cursor_position"});
    add(g, "webview", {"get_all_webviews", "webview_position", "webview_size"});
    return g;
  }();
  return grants;
}

std::vector<PermissionSet> window_permission_sets() {
  PermissionSet main{"main-window", {"main"}, default_grants()};
  add(main.grants, "window",
      {"close", "show", "set_focus", "start_dragging", "maximize", "unmaximize", "unminimize",
       "set_size", "set_position", "set_fullscreen", "set_simple_fullscreen", "set_decorations",
       "is_maximized", "is_fullscreen", "is_decorated", "outer_position", "outer_size"});
  add(main.grants, "webview", {"create_webview_window"});
  add(main.grants, "notification",
      {"is_permission_granted", "request_permission", "notify", "register_listener",
       "remove_listener"});

  PermissionSet support{"support-windows", {"support-player-*"}, default_grants()};
  add(support.grants, "window", {"close", "show", "set_focus", "hide"});
  return {std::move(main), std::move(support)};
}

bool glob_match(std::string_view pattern, std::string_view text) {
  // Iterative match with backtracking to the last star: linear in practice, no recursion.
  std::size_t p = 0, t = 0, star = std::string_view::npos, mark = 0;
  while (t < text.size()) {
    if (p < pattern.size() && pattern[p] == '*') {
      star = p++;
      mark = t;
    } else if (p < pattern.size() && pattern[p] == text[t]) {
      ++p;
      ++t;
    } else if (star != std::string_view::npos) {
      p = star + 1;
      t = ++mark;
    } else {
      return false;
    }
  }
  while (p < pattern.size() && pattern[p] == '*') ++p;
  return p == pattern.size();
}

base::Status check_shell_command(const std::vector<PermissionSet>& sets, std::string_view label,
                                 bool app_origin, std::string_view grant) {
  if (app_origin) {
    for (const auto& set : sets) {
      const bool window_matches = std::any_of(
          set.windows.begin(), set.windows.end(),
          [&](const std::string& pattern) { return glob_match(pattern, label); });
      if (window_matches &&
          std::find(set.grants.begin(), set.grants.end(), grant) != set.grants.end()) {
        return {};
      }
    }
  }
  return base::fail(fmt::format("{} not allowed on window \"{}\"", grant, label));
}

}  // namespace ui::description
