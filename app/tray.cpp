#include "app/tray.h"

#include <memory>

#include <fmt/format.h>

#include "app/constants.h"
#include "app/exit.h"
#include "app/main_window.h"
#include "app/state_objects.h"
#include "app/tray_icon.h"

namespace app {

using platform::shell::MenuEntry;

std::string pick_language_text(std::string_view language, std::string_view zh, std::string_view en,
                               std::string_view ru) {
  if (language == "en") return std::string(en);
  if (language == "ru") return std::string(ru);
  return std::string(zh);
}

std::string pick_language_text(std::string_view language, const Label& label) {
  return pick_language_text(language, label.zh, label.en, label.ru);
}

std::string tray_tooltip(std::string_view app_name, std::string_view word) {
  return fmt::format("{} \u00b7 {}", app_name, word);
}

// ---- MenuItem ----

base::Status MenuItem::check() const {
  if (shell_ == nullptr) return base::fail("menu item is not part of the tray");
  return {};
}

base::Status MenuItem::set_text(const std::string& text) const {
  TRY_STATUS(check());
  return shell_->menu_set_text(id_, text);
}

base::Status MenuItem::set_checked(bool checked) const {
  TRY_STATUS(check());
  return shell_->menu_set_checked(id_, checked);
}

base::Status MenuItem::set_enabled(bool enabled) const {
  TRY_STATUS(check());
  return shell_->menu_set_enabled(id_, enabled);
}

// ---- TrayState ----

std::string TrayState::app_name() const {
  std::lock_guard lock(app_name_lock_);
  return app_name_;
}

void TrayState::set_app_name(std::string name) {
  std::lock_guard lock(app_name_lock_);
  app_name_ = std::move(name);
}

std::string TrayState::ui_language() const {
  std::lock_guard lock(ui_language_lock_);
  return ui_language_;
}

void TrayState::set_ui_language(std::string language) {
  std::lock_guard lock(ui_language_lock_);
  ui_language_ = std::move(language);
}

// ---- building ----

std::string application_name(const std::optional<std::string>& product_name) {
  if (product_name && !product_name->empty()) return *product_name;
  return kFallbackAppName;
}

namespace {

MenuEntry item(const char* id, std::string_view text, bool enabled) {
  MenuEntry e;
  e.kind = MenuEntry::Kind::kItem;
  e.id = id;
  e.text = std::string(text);
  e.enabled = enabled;
  return e;
}

MenuEntry check_item(const char* id, std::string_view text, bool checked) {
  MenuEntry e;
  e.kind = MenuEntry::Kind::kCheck;
  e.id = id;
  e.text = std::string(text);
  e.enabled = false;
  e.checked = checked;
  return e;
}

MenuEntry separator() {
  MenuEntry e;
  e.kind = MenuEntry::Kind::kSeparator;
  return e;
}

MenuEntry submenu(const char* id, std::string_view text, std::vector<MenuEntry> children) {
  MenuEntry e;
  e.kind = MenuEntry::Kind::kSubmenu;
  e.id = id;
  e.text = std::string(text);
  e.children = std::move(children);
  return e;
}

}  // namespace

MenuEntry build_quit_item(const std::string& text) {
  MenuEntry e = item(tray_item::kQuit, text, true);
  e.accelerator = kQuitAccelerator;
  return e;
}

std::vector<MenuEntry> initial_tray_menu(const std::string& app_name) {
  namespace id = tray_item;
  namespace label = tray_label;
  // The status line leads the menu: tray hosts differ in whether they show a tooltip at all, and
  // the tooltip is the only other place the engine's state is visible.
  return {
      item(id::kStatus, label::kEngineStopped.zh, false),
      separator(),
      item(id::kDashboard, label::kDashboard.zh, true),
      separator(),
      item(id::kRefreshRoutes, label::kRefreshRoutes.zh, true),
      submenu(id::kRouteMenu, label::kRouteMenu.zh,
              {check_item(id::kRouteRule, label::kRouteRule.zh, true),
               check_item(id::kRouteGlobal, label::kRouteGlobal.zh, false),
               check_item(id::kRouteDirect, label::kRouteDirect.zh, false)}),
      submenu(id::kProxyMenu, label::kProxyMenu.zh,
              {item(id::kNodes, label::kNodes.zh, true), item(id::kProxy, label::kProxy.zh, true),
               item(id::kStop, label::kStop.zh, false)}),
      separator(),
      check_item(id::kModeSystem, label::kModeSystem.zh, true),
      check_item(id::kModeTun, label::kModeTun.zh, false),
      separator(),
      build_quit_item(fmt::format("{} {}", label::kQuit.zh, app_name)),
  };
}

base::Result<TrayItems> build_tray(AppContext& ctx, const TrayOptions& options) {
  namespace id = tray_item;
  namespace label = tray_label;
  auto& shell = ctx.shell;
  const std::string name = application_name(options.product_name);
  const auto menu = initial_tray_menu(name);

  auto tray = std::make_shared<TrayState>();
  tray->labeled_items = {
      {MenuItem(shell, id::kDashboard), label::kDashboard},
      {MenuItem(shell, id::kRefreshRoutes), label::kRefreshRoutes},
      {MenuItem(shell, id::kNodes), label::kNodes},
      {MenuItem(shell, id::kProxy), label::kProxy},
      {MenuItem(shell, id::kStop), label::kStop},
  };
  tray->route_items = {
      {"rule", MenuItem(shell, id::kRouteRule)},
      {"global", MenuItem(shell, id::kRouteGlobal)},
      {"direct", MenuItem(shell, id::kRouteDirect)},
  };
  tray->proxy_menu = MenuItem(shell, id::kProxyMenu);
  tray->quit_item = MenuItem(shell, id::kQuit);
  tray->route_menu = MenuItem(shell, id::kRouteMenu);
  tray->system_item = MenuItem(shell, id::kModeSystem);
  tray->tun_item = MenuItem(shell, id::kModeTun);
  tray->set_app_name(name);
  TrayState& state = ctx.state.manage(tray);

  const platform::shell::TrayIcon icon = options.icon ? *options.icon : default_tray_icon();
  TRY_STATUS(shell.tray_create(menu, icon, tray_tooltip(name, label::kNotConnected.zh)));
  state.icon_created.store(true);

  shell.on_menu([&ctx](const std::string& chosen) { on_tray_menu_event(ctx, chosen); });
  return TrayItems{MenuItem(shell, id::kStatus), MenuItem(shell, id::kStop)};
}

void on_tray_menu_event(AppContext& ctx, const std::string& id) {
  if (id.empty() || id == tray_item::kShow) {
    show_main_window(ctx.shell);
    return;
  }
  if (id == tray_item::kStop || id == tray_item::kQuit) {
    // The page hears of the user's stop before the engine stops, so it takes the kernel's end that
    // follows for that stop and not for a failure; the window is left as it is.
    (void)ctx.shell.emit(kTrayActionEvent, nlohmann::json(id));
    if (id == tray_item::kStop) {
      start_disconnect_from_tray(ctx);
    } else {
      start_quit_app(ctx);
    }
    return;
  }
  show_main_window(ctx.shell);
  (void)ctx.shell.emit(kTrayActionEvent, nlohmann::json(id));
}

}  // namespace app
