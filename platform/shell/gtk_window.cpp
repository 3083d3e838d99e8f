#include "platform/shell/gtk_shell_impl.h"

#include "platform/shell/bridge.h"

namespace platform::shell {
namespace {

gboolean on_delete_event(GtkWidget*, GdkEvent*, gpointer data) {
  auto* w = static_cast<ShellWindow*>(data);
  auto hook = w->impl->window_hook;
  const bool prevent = hook && hook(w->label, WindowEvent::kCloseRequested);
  return prevent ? TRUE : FALSE;
}

gboolean on_focus_in(GtkWidget*, GdkEvent*, gpointer data) {
  auto* w = static_cast<ShellWindow*>(data);
  if (auto hook = w->impl->window_hook) hook(w->label, WindowEvent::kFocused);
  return FALSE;
}

void on_destroy(GtkWidget*, gpointer data) {
  auto* w = static_cast<ShellWindow*>(data);
  w->impl->window_destroyed(w);
}

// A new document in the view: a wait still held is the previous document's, which WebKit has
// stopped; the events stay queued for the new document's first wait.
void on_load_changed(WebKitWebView*, WebKitLoadEvent event, gpointer data) {
  auto* w = static_cast<ShellWindow*>(data);
  if (event == WEBKIT_LOAD_COMMITTED) w->impl->release_event_wait(*w);
}

// A web view asking for a new window (window.open, target=_blank) gets none: windows are made
// only through the shell's own command.
GtkWidget* on_create_web_view(WebKitWebView*, WebKitNavigationAction*, gpointer) { return nullptr; }

// A driven view that the session closes takes its window with it.
void on_view_close(WebKitWebView*, gpointer data) {
  auto* w = static_cast<ShellWindow*>(data);
  gtk_widget_destroy(w->window);
}

// A refused departure leaves the page as it was: no error page takes its place.
gboolean on_load_failed(WebKitWebView*, WebKitLoadEvent, gchar* failing_uri, GError*, gpointer) {
  return failing_uri == nullptr || !is_app_origin_uri(failing_uri) ? TRUE : FALSE;
}

bool is_https_uri(std::string_view uri) { return uri.substr(0, 8) == "https://"; }
bool is_ipc_uri(std::string_view uri) {
  return uri.size() > kIpcScheme.size() && uri.substr(0, kIpcScheme.size()) == kIpcScheme &&
         uri[kIpcScheme.size()] == ':';
}

// Keeps every window on the application's origin. Navigations are decided in three places:
// here for what the page asks (a new window, a link the user clicked, the bridge as a document),
// by the content rules before any request leaves (a top frame loads only the application's
// pages; a child frame never reaches the bridge), and once more when an answer arrives (a top
// frame never shows a foreign document).
gboolean on_decide_policy(WebKitWebView* view, WebKitPolicyDecision* decision, WebKitPolicyDecisionType type,
                          gpointer data) {
  auto* impl = static_cast<GtkShell::Impl*>(data);
  if (type == WEBKIT_POLICY_DECISION_TYPE_RESPONSE) {
    auto* response = WEBKIT_RESPONSE_POLICY_DECISION(decision);
    const char* uri = webkit_uri_request_get_uri(webkit_response_policy_decision_get_request(response));
    const ShellWindow* shown = impl->window_for_view(view);
    // A foreign window shows https pages only, and never one of the application's.
    const bool allowed = uri != nullptr && (shown != nullptr && shown->foreign
                                                ? is_https_uri(uri)
                                                : is_app_origin_uri(uri));
    if (webkit_response_policy_decision_is_main_frame_main_resource(response) && !allowed) {
      fmt::print(stderr, "window: refused to show {}\n", uri != nullptr ? uri : "");
      webkit_policy_decision_ignore(decision);
      return TRUE;
    }
    return FALSE;
  }
  auto* navigation = WEBKIT_NAVIGATION_POLICY_DECISION(decision);
  WebKitNavigationAction* action = webkit_navigation_policy_decision_get_navigation_action(navigation);
  const char* raw = webkit_uri_request_get_uri(webkit_navigation_action_get_request(action));
  const std::string uri = raw != nullptr ? raw : "";
  const bool clicked = webkit_navigation_action_get_navigation_type(action) == WEBKIT_NAVIGATION_TYPE_LINK_CLICKED &&
                       webkit_navigation_action_is_user_gesture(action);
  // An https link the user opens leaves the application for the browser.
  if (is_https_uri(uri) && (type == WEBKIT_POLICY_DECISION_TYPE_NEW_WINDOW_ACTION || clicked)) {
    webkit_policy_decision_ignore(decision);
    if (auto opened = impl->open_link(uri); !opened) {
      fmt::print(stderr, "window: cannot open {}: {}\n", uri, opened.error().text);
    }
    return TRUE;
  }
  if (type == WEBKIT_POLICY_DECISION_TYPE_NEW_WINDOW_ACTION || is_ipc_uri(uri)) {
    webkit_policy_decision_ignore(decision);
    return TRUE;
  }
  return FALSE;  // frames may load https pages; a top frame is held by the content rules
}

}  // namespace

// ---------------------------------------------------------------------------------------------

base::Result<ShellWindow*> GtkShell::Impl::create_window(const WindowConfig& config, bool foreign_page) {
  if (find(config.label) != nullptr) {
    return base::fail(fmt::format("a window with label `{}` already exists", config.label));
  }
  if (config.label.empty()) return base::fail("a window needs a label");
  const std::string uri = foreign_page ? config.url : TRY(app_page_uri(config.url));

  WebKitUserContentManager* content = webkit_user_content_manager_new();
  const std::string allow_pattern = std::string(kAppOrigin) + "/*";
  const char* allow_list[] = {allow_pattern.c_str(), nullptr};
  WebKitUserScript* script = webkit_user_script_new(
      identity_script(config.label).c_str(), WEBKIT_USER_CONTENT_INJECT_TOP_FRAME,
      WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_START, allow_list, nullptr);
  webkit_user_content_manager_add_script(content, script);
  webkit_user_script_unref(script);
  // The rules hold a window to the application's pages; a foreign window is held to https by the
  // answer check instead, and the bridge refuses its origin.
  if (!foreign_page) {
    if (auto rules = await_window_rules(); !rules) {
      g_object_unref(content);
      return std::unexpected(rules.error());
    }
    webkit_user_content_manager_add_filter(content, window_rules);
  }

  // The application's own windows share one web process: each further process costs about as
  // much memory as the main page's, and they all show pages of the one application origin. An
  // outside page never joins it. The related view lends only its process; this window keeps its
  // own content rules and identity script.
  WebKitWebView* related = nullptr;
  if (!foreign_page) {
    for (const auto& [label, other] : windows) {
      if (!other->foreign) {
        related = other->view;
        break;
      }
    }
  }
  // A related view brings its web context along, and WebKit refuses to be given both.
  auto* view = WEBKIT_WEB_VIEW(
      related != nullptr
          ? g_object_new(WEBKIT_TYPE_WEB_VIEW, "related-view", related, "user-content-manager", content,
                         "is-controlled-by-automation", options.automation ? TRUE : FALSE, nullptr)
          : g_object_new(WEBKIT_TYPE_WEB_VIEW, "web-context", context, "user-content-manager", content,
                         "is-controlled-by-automation", options.automation ? TRUE : FALSE, nullptr));
  g_object_unref(content);
  WebKitSettings* settings = webkit_web_view_get_settings(view);
  webkit_settings_set_enable_developer_extras(settings, FALSE);
  webkit_settings_set_javascript_can_open_windows_automatically(settings, FALSE);
  webkit_settings_set_allow_file_access_from_file_urls(settings, FALSE);
  webkit_settings_set_allow_universal_access_from_file_urls(settings, FALSE);
  if (software_rendering) apply_software_rendering(settings);
  g_signal_connect(view, "create", G_CALLBACK(on_create_web_view), nullptr);
  g_signal_connect(view, "decide-policy", G_CALLBACK(on_decide_policy), this);
  g_signal_connect(view, "load-failed", G_CALLBACK(on_load_failed), nullptr);

  auto entry = std::make_unique<ShellWindow>();
  entry->impl = this;
  entry->label = config.label;
  entry->view = view;
  entry->foreign = foreign_page;
  entry->window = gtk_window_new(GTK_WINDOW_TOPLEVEL);
  GtkWindow* win = GTK_WINDOW(entry->window);
  gtk_window_set_title(win, config.title.c_str());
  gtk_window_set_default_size(win, config.width, config.height);
  gtk_window_set_decorated(win, config.decorations ? TRUE : FALSE);
  gtk_window_set_resizable(win, config.resizable ? TRUE : FALSE);
  gtk_window_set_keep_above(win, config.always_on_top ? TRUE : FALSE);
  gtk_window_set_skip_taskbar_hint(win, config.skip_taskbar ? TRUE : FALSE);
  gtk_window_set_accept_focus(win, config.focusable ? TRUE : FALSE);
  gtk_window_set_focus_on_map(win, config.focused ? TRUE : FALSE);
  if (config.transparent) {
    // An RGBA visual and a clear web view: the page's own transparent background shows the
    // desktop through everything it does not draw.
    GdkScreen* screen = gtk_widget_get_screen(entry->window);
    if (GdkVisual* visual = gdk_screen_get_rgba_visual(screen)) gtk_widget_set_visual(entry->window, visual);
    gtk_widget_set_app_paintable(entry->window, TRUE);
    const GdkRGBA clear{0, 0, 0, 0};
    webkit_web_view_set_background_color(view, &clear);
  }
  if (config.min_width > 0 || config.min_height > 0) {
    GdkGeometry geometry{};
    geometry.min_width = config.min_width;
    geometry.min_height = config.min_height;
    gtk_window_set_geometry_hints(win, nullptr, &geometry, GDK_HINT_MIN_SIZE);
  }
  if (config.centered) gtk_window_set_position(win, GTK_WIN_POS_CENTER);
  gtk_window_add_accel_group(win, menu_accels);
  gtk_container_add(GTK_CONTAINER(entry->window), GTK_WIDGET(view));

  ShellWindow* w = entry.get();
  g_signal_connect(entry->window, "delete-event", G_CALLBACK(on_delete_event), w);
  g_signal_connect(entry->window, "focus-in-event", G_CALLBACK(on_focus_in), w);
  g_signal_connect(entry->window, "destroy", G_CALLBACK(on_destroy), w);
  g_signal_connect(view, "load-changed", G_CALLBACK(on_load_changed), w);
  if (options.automation) g_signal_connect(view, "close", G_CALLBACK(on_view_close), w);
  windows.emplace(config.label, std::move(entry));
  {
    std::lock_guard lock(labels_mutex);
    labels.insert(config.label);
  }

  webkit_web_view_load_uri(view, uri.c_str());
  gtk_widget_show(GTK_WIDGET(view));
  if (config.maximized) gtk_window_maximize(win);
  if (config.fullscreen) gtk_window_fullscreen(win);
  if (config.visible) gtk_widget_show(w->window);
  return w;
}

void GtkShell::Impl::center(ShellWindow& w) {
  GtkWindow* win = GTK_WINDOW(w.window);
  GdkDisplay* display = gtk_widget_get_display(w.window);
  GdkWindow* gdk_window = gtk_widget_get_window(w.window);
  GdkMonitor* monitor = gdk_window != nullptr ? gdk_display_get_monitor_at_window(display, gdk_window)
                                              : gdk_display_get_primary_monitor(display);
  if (monitor == nullptr) monitor = gdk_display_get_monitor(display, 0);
  if (monitor == nullptr) return;
  GdkRectangle area;
  gdk_monitor_get_workarea(monitor, &area);
  int width = 0, height = 0;
  gtk_window_get_size(win, &width, &height);
  gtk_window_move(win, area.x + (area.width - width) / 2, area.y + (area.height - height) / 2);
}

base::Status GtkShell::Impl::deliver(ShellWindow& w, const std::string& event, const json& payload) {
  const char* page_uri = webkit_web_view_get_uri(w.view);
  if (page_uri == nullptr || !is_app_origin_uri(page_uri)) return {};  // never to foreign pages
  if (const std::size_t dropped = w.events.push(event, payload); dropped > 0) {
    fmt::print(stderr, "bridge: the page of window {} has not taken its events; {} dropped\n", w.label, dropped);
  }
  answer_event_wait(w);
  return {};
}

bool GtkShell::has_window(const std::string& label) const {
  std::lock_guard lock(impl_->labels_mutex);
  return impl_->labels.contains(label);
}

#define CORVANE_WINDOW_OP(body)                                  \
  return impl_->sync_status([this, label]() -> base::Status {    \
    ShellWindow* w = TRY(impl_->window(label));                  \
    GtkWindow* win = GTK_WINDOW(w->window);                      \
    (void)win;                                                   \
    body;                                                        \
    return {};                                                   \
  })

base::Status GtkShell::window_show(const std::string& label) { CORVANE_WINDOW_OP(gtk_widget_show(w->window)); }
base::Status GtkShell::window_hide(const std::string& label) { CORVANE_WINDOW_OP(gtk_widget_hide(w->window)); }
base::Status GtkShell::window_unminimize(const std::string& label) { CORVANE_WINDOW_OP(gtk_window_deiconify(win)); }
base::Status GtkShell::window_minimize(const std::string& label) { CORVANE_WINDOW_OP(gtk_window_iconify(win)); }
base::Status GtkShell::window_maximize(const std::string& label) { CORVANE_WINDOW_OP(gtk_window_maximize(win)); }
base::Status GtkShell::window_unmaximize(const std::string& label) { CORVANE_WINDOW_OP(gtk_window_unmaximize(win)); }
base::Status GtkShell::window_focus(const std::string& label) { CORVANE_WINDOW_OP(gtk_window_present(win)); }
base::Status GtkShell::window_center(const std::string& label) { CORVANE_WINDOW_OP(impl_->center(*w)); }
#undef CORVANE_WINDOW_OP

// GTK sends no close request to a window that has never been shown, so a window made hidden
// ahead of use would stay while the command answered success; it is asked as the request would
// ask it and, unless that is refused, destroyed.
base::Status GtkShell::window_close(const std::string& label) {
  return impl_->sync_status([this, label]() -> base::Status {
    ShellWindow* w = TRY(impl_->window(label));
    if (gtk_widget_get_realized(w->window)) {
      gtk_window_close(GTK_WINDOW(w->window));
      return {};
    }
    auto hook = impl_->window_hook;
    if (!(hook && hook(w->label, WindowEvent::kCloseRequested))) gtk_widget_destroy(w->window);
    return {};
  });
}

base::Status GtkShell::window_start_dragging(const std::string& label) {
  return impl_->sync_status([this, label]() -> base::Status {
    ShellWindow* w = TRY(impl_->window(label));
    GdkDevice* pointer = gdk_seat_get_pointer(gdk_display_get_default_seat(gdk_display_get_default()));
    int x = 0, y = 0;
    gdk_device_get_position(pointer, nullptr, &x, &y);
    gtk_window_begin_move_drag(GTK_WINDOW(w->window), 1, x, y, GDK_CURRENT_TIME);
    return {};
  });
}

base::Status GtkShell::window_set_size(const std::string& label, int width, int height) {
  return impl_->sync_status([this, label, width, height]() -> base::Status {
    ShellWindow* w = TRY(impl_->window(label));
    gtk_window_resize(GTK_WINDOW(w->window), width, height);
    return {};
  });
}

base::Status GtkShell::window_set_position(const std::string& label, int x, int y) {
  return impl_->sync_status([this, label, x, y]() -> base::Status {
    ShellWindow* w = TRY(impl_->window(label));
    gtk_window_move(GTK_WINDOW(w->window), x, y);
    return {};
  });
}

base::Status GtkShell::window_set_fullscreen(const std::string& label, bool fullscreen) {
  return impl_->sync_status([this, label, fullscreen]() -> base::Status {
    ShellWindow* w = TRY(impl_->window(label));
    if (fullscreen) {
      gtk_window_fullscreen(GTK_WINDOW(w->window));
    } else {
      gtk_window_unfullscreen(GTK_WINDOW(w->window));
    }
    return {};
  });
}

base::Status GtkShell::window_set_decorations(const std::string& label, bool decorations) {
  return impl_->sync_status([this, label, decorations]() -> base::Status {
    ShellWindow* w = TRY(impl_->window(label));
    gtk_window_set_decorated(GTK_WINDOW(w->window), decorations ? TRUE : FALSE);
    return {};
  });
}

base::Status GtkShell::window_create(const NewWindow& window) {
  return impl_->sync_status([this, window]() -> base::Status {
    WindowConfig config;
    config.label = window.label;
    config.url = window.url;
    config.title = window.title;
    config.width = window.width;
    config.height = window.height;
    config.min_width = window.min_width;
    config.min_height = window.min_height;
    config.decorations = window.decorations;
    config.resizable = window.resizable;
    config.visible = window.visible;
    config.always_on_top = window.always_on_top;
    config.skip_taskbar = window.skip_taskbar;
    config.focusable = window.focusable;
    config.focused = window.focus;
    config.fullscreen = window.fullscreen;
    config.transparent = window.transparent;
    config.centered = window.centered;
    // An https address opens in a window of its own that shows only that outside page.
    ShellWindow* w = TRY(impl_->create_window(config, is_https_uri(config.url)));
    if (window.position) gtk_window_move(GTK_WINDOW(w->window), window.position->first, window.position->second);
    return {};
  });
}

base::Result<WindowFacts> GtkShell::window_facts(const std::string& label) {
  return impl_->sync_result<WindowFacts>([this, label]() -> base::Result<WindowFacts> {
    ShellWindow* w = TRY(impl_->window(label));
    GtkWindow* win = GTK_WINDOW(w->window);
    GdkWindow* gdk_window = gtk_widget_get_window(w->window);
    const GdkWindowState state =
        gdk_window != nullptr ? gdk_window_get_state(gdk_window) : static_cast<GdkWindowState>(0);
    WindowFacts facts;
    const char* title = gtk_window_get_title(win);
    facts.title = title != nullptr ? title : "";
    facts.visible = gtk_widget_get_visible(w->window);
    facts.maximized = gtk_window_is_maximized(win);
    facts.minimized = (state & GDK_WINDOW_STATE_ICONIFIED) != 0;
    facts.fullscreen = (state & GDK_WINDOW_STATE_FULLSCREEN) != 0;
    facts.focused = gtk_window_is_active(win);
    facts.decorated = gtk_window_get_decorated(win);
    facts.resizable = gtk_window_get_resizable(win);
    facts.enabled = gtk_widget_get_sensitive(w->window);
    facts.scale = gtk_widget_get_scale_factor(w->window);
    gtk_window_get_position(win, &facts.x, &facts.y);
    gtk_window_get_size(win, &facts.width, &facts.height);
    return facts;
  });
}

namespace {

std::optional<Monitor> monitor_of(GdkMonitor* monitor) {
  if (monitor == nullptr) return std::nullopt;
  GdkRectangle geometry;
  gdk_monitor_get_geometry(monitor, &geometry);
  const char* model = gdk_monitor_get_model(monitor);
  return Monitor{model != nullptr ? std::optional<std::string>(model) : std::nullopt, geometry.x, geometry.y,
                 geometry.width, geometry.height, gdk_monitor_get_scale_factor(monitor)};
}

}  // namespace

base::Result<std::optional<Monitor>> GtkShell::window_monitor(const std::string& label) {
  return impl_->sync_result<std::optional<Monitor>>([this, label]() -> base::Result<std::optional<Monitor>> {
    ShellWindow* w = TRY(impl_->window(label));
    GdkDisplay* display = gdk_display_get_default();
    GdkWindow* gdk_window = gtk_widget_get_window(w->window);
    return monitor_of(gdk_window != nullptr ? gdk_display_get_monitor_at_window(display, gdk_window)
                                            : gdk_display_get_primary_monitor(display));
  });
}

std::optional<Monitor> GtkShell::primary_monitor() {
  return impl_->sync<std::optional<Monitor>>(
      [] { return monitor_of(gdk_display_get_primary_monitor(gdk_display_get_default())); }, std::nullopt);
}

std::vector<Monitor> GtkShell::monitors() {
  return impl_->sync<std::vector<Monitor>>(
      [] {
        GdkDisplay* display = gdk_display_get_default();
        std::vector<Monitor> list;
        for (int i = 0; i < gdk_display_get_n_monitors(display); ++i) {
          if (auto monitor = monitor_of(gdk_display_get_monitor(display, i))) list.push_back(*monitor);
        }
        return list;
      },
      {});
}

std::pair<int, int> GtkShell::cursor_position() {
  return impl_->sync<std::pair<int, int>>(
      [] {
        int x = 0, y = 0;
        GdkDevice* pointer = gdk_seat_get_pointer(gdk_display_get_default_seat(gdk_display_get_default()));
        gdk_device_get_position(pointer, nullptr, &x, &y);
        return std::pair{x, y};
      },
      {0, 0});
}

base::Status GtkShell::window_set_title(const std::string& label, const std::string& title) {
  return impl_->sync_status([this, label, title]() -> base::Status {
    ShellWindow* w = TRY(impl_->window(label));
    gtk_window_set_title(GTK_WINDOW(w->window), title.c_str());
    return {};
  });
}

std::vector<std::string> GtkShell::window_labels() const {
  std::lock_guard lock(impl_->labels_mutex);
  return std::vector<std::string>(impl_->labels.begin(), impl_->labels.end());
}

base::Status GtkShell::window_clear_browsing_data(const std::string& label) {
  return impl_->sync_status([this, label]() -> base::Status {
    ShellWindow* w = TRY(impl_->window(label));
    // Caches only: every window shares one data manager, and the main window's web storage (the
    // user's interface preferences) must survive. The clear finishes on the loop, unobserved.
    webkit_website_data_manager_clear(
        webkit_web_view_get_website_data_manager(w->view),
        static_cast<WebKitWebsiteDataTypes>(WEBKIT_WEBSITE_DATA_MEMORY_CACHE | WEBKIT_WEBSITE_DATA_DISK_CACHE), 0,
        nullptr, nullptr, nullptr);
    return {};
  });
}

base::Result<bool> GtkShell::window_is_maximized(const std::string& label) {
  return impl_->sync_result<bool>([this, label]() -> base::Result<bool> {
    ShellWindow* w = TRY(impl_->window(label));
    return static_cast<bool>(gtk_window_is_maximized(GTK_WINDOW(w->window)));
  });
}

base::Result<bool> GtkShell::window_is_visible(const std::string& label) {
  return impl_->sync_result<bool>([this, label]() -> base::Result<bool> {
    ShellWindow* w = TRY(impl_->window(label));
    return static_cast<bool>(gtk_widget_get_visible(w->window));
  });
}

base::Status GtkShell::emit(const std::string& event, const nlohmann::json& payload) {
  return impl_->sync_status([this, event, payload]() -> base::Status {
    for (auto& [label, w] : impl_->windows) TRY_STATUS(impl_->deliver(*w, event, payload));
    return {};
  });
}

void GtkShell::on_window_event(std::function<bool(const std::string&, WindowEvent)> hook) {
  impl_->window_hook = std::move(hook);
}

base::Status GtkShell::emit_to(const std::string& label, const std::string& event,
                               const nlohmann::json& payload) {
  return impl_->sync_status([this, label, event, payload]() -> base::Status {
    ShellWindow* w = TRY(impl_->window(label));
    return impl_->deliver(*w, event, payload);
  });
}

}  // namespace platform::shell
