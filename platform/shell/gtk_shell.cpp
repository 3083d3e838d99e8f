#include "platform/shell/gtk_shell.h"
#include "platform/shell/status_notifier_item.h"

#include <atomic>
#include <chrono>
#include <future>
#include <map>
#include <mutex>
#include <set>
#include <thread>

#include <fmt/core.h>
#include <gtk/gtk.h>
#include <libnotify/notify.h>
#include <webkit2/webkit2.h>

#include "platform/shell/autostart.h"
#include "platform/shell/bridge.h"
#include "ui/description/asset_server.h"

namespace platform::shell {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;
using ui::description::WindowConfig;

constexpr auto kUiCallTimeout = std::chrono::seconds(60);

std::string gerror_text(GError* error, std::string_view fallback) {
  std::string text = error != nullptr && error->message != nullptr ? error->message : std::string(fallback);
  if (error != nullptr) g_error_free(error);
  return text;
}

gboolean run_job(gpointer data) {
  (*static_cast<std::function<void()>*>(data))();
  return G_SOURCE_REMOVE;
}

void free_job(gpointer data) { delete static_cast<std::function<void()>*>(data); }

void post(std::function<void()> job) {
  g_main_context_invoke_full(nullptr, G_PRIORITY_DEFAULT, run_job,
                             new std::function<void()>(std::move(job)), free_job);
}

// Set from kReportFirstAnswerVariable when a shell starts; the first answer clears it. A process
// flag rather than a member, so an answer that arrives as the shell goes reads no freed state.
std::atomic<bool> report_first_answer{false};

// Called after a command's answer went to the page.
void note_answered(const std::string& command) {
  if (!report_first_answer.exchange(false)) return;
  fmt::print(stderr, "{}{}\n", kFirstAnswerLine, command);
  std::fflush(stderr);
}

// Answers one bridge request: status, headers and body. Must run on the UI thread.
void finish_request(WebKitURISchemeRequest* request, const IpcAnswer& answer, bool cors) {
  GBytes* bytes = g_bytes_new(answer.body.data(), answer.body.size());
  GInputStream* stream = g_memory_input_stream_new_from_bytes(bytes);
  WebKitURISchemeResponse* response =
      webkit_uri_scheme_response_new(stream, static_cast<gint64>(answer.body.size()));
  webkit_uri_scheme_response_set_status(response, static_cast<guint>(answer.status), nullptr);
  webkit_uri_scheme_response_set_content_type(response, answer.content_type.c_str());
  SoupMessageHeaders* headers = soup_message_headers_new(SOUP_MESSAGE_HEADERS_RESPONSE);
  soup_message_headers_append(headers, "Content-Type", answer.content_type.c_str());
  soup_message_headers_append(headers, "Cache-Control", "no-store");
  if (cors) {
    const std::string origin(kAppOrigin);
    soup_message_headers_append(headers, "Access-Control-Allow-Origin", origin.c_str());
    soup_message_headers_append(headers, "Access-Control-Allow-Methods", "POST, OPTIONS");
    soup_message_headers_append(headers, "Access-Control-Allow-Headers", "Content-Type");
  }
  webkit_uri_scheme_response_set_http_headers(response, headers);
  webkit_uri_scheme_request_finish_with_response(request, response);
  g_object_unref(response);
  g_object_unref(stream);
  g_bytes_unref(bytes);
}

base::Result<std::string> read_body(WebKitURISchemeRequest* request) {
  GInputStream* stream = webkit_uri_scheme_request_get_http_body(request);
  if (stream == nullptr) return std::string();
  std::string body;
  char buffer[16384];
  while (true) {
    GError* error = nullptr;
    const gssize n = g_input_stream_read(stream, buffer, sizeof buffer, nullptr, &error);
    if (n < 0) {
      g_object_unref(stream);
      return base::fail(gerror_text(error, "cannot read the request body"));
    }
    if (n == 0) break;
    body.append(buffer, static_cast<std::size_t>(n));
    if (body.size() > kMaxRequestBodyBytes) {
      g_object_unref(stream);
      return base::fail("command arguments are too large");
    }
  }
  g_object_unref(stream);
  return body;
}

std::string header_value(WebKitURISchemeRequest* request, const char* name) {
  SoupMessageHeaders* headers = webkit_uri_scheme_request_get_http_headers(request);
  if (headers == nullptr) return {};
  const char* value = soup_message_headers_get_one(headers, name);
  return value != nullptr ? value : "";
}

base::Result<guint> parse_accelerator_key(std::string_view text, GdkModifierType* mods) {
  guint key = 0;
  *mods = static_cast<GdkModifierType>(0);
  std::size_t start = 0;
  while (start <= text.size()) {
    std::size_t end = text.find('+', start);
    if (end == std::string_view::npos) end = text.size();
    std::string part(text.substr(start, end - start));
    for (auto& c : part) c = static_cast<char>(g_ascii_tolower(c));
    if (part == "cmdorctrl" || part == "commandorcontrol" || part == "ctrl" || part == "control") {
      *mods = static_cast<GdkModifierType>(*mods | GDK_CONTROL_MASK);
    } else if (part == "shift") {
      *mods = static_cast<GdkModifierType>(*mods | GDK_SHIFT_MASK);
    } else if (part == "alt") {
      *mods = static_cast<GdkModifierType>(*mods | GDK_MOD1_MASK);
    } else {
      key = gdk_keyval_from_name(part.c_str());
      if (key == GDK_KEY_VoidSymbol || key == 0) return base::fail("invalid accelerator");
    }
    start = end + 1;
  }
  if (key == 0) return base::fail("invalid accelerator");
  return key;
}

}  // namespace

struct ShellWindow {
  GtkShell::Impl* impl = nullptr;
  std::string label;
  GtkWidget* window = nullptr;
  WebKitWebView* view = nullptr;
  // Shows one outside https page (a payment page): never the application's pages, never the
  // bridge.
  bool foreign = false;
};

struct GtkShell::Impl {
  const ui::description::AppDescription& description;
  GtkShellOptions options;
  CommandHandler handler;
  std::thread::id ui_thread = std::this_thread::get_id();
  WebKitWebContext* context = nullptr;
  ui::description::NonceSource nonce = ui::description::system_nonce_source();

  std::map<std::string, std::unique_ptr<ShellWindow>> windows;  // UI thread only
  mutable std::mutex labels_mutex;
  std::set<std::string> labels;  // mirror of `windows` for has_window from any thread

  std::function<bool(const std::string&, WindowEvent)> window_hook;
  std::function<bool(RunEvent, std::optional<int>)> run_hook;
  std::function<void(const std::string&)> menu_handler;

  std::unique_ptr<StatusNotifierItem> indicator;
  GtkWidget* tray_menu = nullptr;
  // The tray items' accelerators, attached to every window: the keys a tray item shows work
  // wherever one of the client's windows has the focus, as they would in a menu bar.
  GtkAccelGroup* menu_accels = gtk_accel_group_new();
  std::string tray_icon_name;
  std::string tray_tooltip;
  guint tray_watch = 0;
  std::map<std::string, GtkWidget*> menu_items;
  bool updating_menu = false;
  int icon_serial = 0;
  fs::path icon_file;

  GMainLoop* loop = nullptr;
  std::optional<int> exit_code;
  bool exit_before_run = false;
  std::atomic<bool> ended{false};
  bool notify_ready = false;
  std::unique_ptr<Autostart> autostart;

  LinkOpener open_link;
  // Compiled once at start and shared by every window (see kWindowContentRules).
  WebKitUserContentFilter* window_rules = nullptr;

  Impl(const ui::description::AppDescription& d, GtkShellOptions o, CommandHandler h, LinkOpener l)
      : description(d), options(std::move(o)), handler(std::move(h)), open_link(std::move(l)) {}

  bool on_ui_thread() const { return std::this_thread::get_id() == ui_thread; }

  // Runs `f` on the UI thread and waits for its result.
  template <class R>
  R sync(std::function<R()> f, R on_failure) {
    if (on_ui_thread()) return f();
    if (ended) return on_failure;
    auto task = std::make_shared<std::packaged_task<R()>>(std::move(f));
    auto future = task->get_future();
    post([task] { (*task)(); });
    const auto deadline = std::chrono::steady_clock::now() + kUiCallTimeout;
    while (future.wait_for(std::chrono::milliseconds(100)) != std::future_status::ready) {
      if (ended || std::chrono::steady_clock::now() > deadline) return on_failure;
    }
    return future.get();
  }

  base::Status sync_status(std::function<base::Status()> f) {
    return sync<base::Status>(std::move(f), base::fail("the desktop shell is not running"));
  }

  template <class T>
  base::Result<T> sync_result(std::function<base::Result<T>()> f) {
    return sync<base::Result<T>>(std::move(f), base::fail("the desktop shell is not running"));
  }

  ShellWindow* find(const std::string& label) {
    auto it = windows.find(label);
    return it == windows.end() ? nullptr : it->second.get();
  }

  base::Result<ShellWindow*> window(const std::string& label) {
    if (ShellWindow* w = find(label)) return w;
    return base::fail(fmt::format("window not found: {}", label));
  }

  ShellWindow* window_for_view(WebKitWebView* view) {
    for (auto& [label, w] : windows) {
      if (w->view == view) return w.get();
    }
    return nullptr;
  }

  // --- windows -----------------------------------------------------------------------------

  base::Result<ShellWindow*> create_window(const WindowConfig& config, bool foreign_page = false);
  void center(ShellWindow& w);
  void window_destroyed(ShellWindow* w);
  void shell_exit_request();
  void exit_with(int code);

  // --- bridge ------------------------------------------------------------------------------

  void serve_app_request(WebKitURISchemeRequest* request);
  void serve_ipc_request(WebKitURISchemeRequest* request);
  base::Result<json> shell_command(ShellWindow& caller, const std::string& grant, const json& args);
  base::Status deliver(ShellWindow& w, const std::string& event, const json& payload);
  base::Result<json> show_notification(const std::string& title, const std::string& body,
                                       const std::string& label, const json& extra);

  // --- tray --------------------------------------------------------------------------------

  base::Result<GtkWidget*> build_menu(const std::vector<MenuEntry>& entries);
  void show_indicator();
  base::Result<std::string> write_icon(const TrayIcon& icon);
};

namespace {

void app_scheme_cb(WebKitURISchemeRequest* request, gpointer data) {
  static_cast<GtkShell::Impl*>(data)->serve_app_request(request);
}

void ipc_scheme_cb(WebKitURISchemeRequest* request, gpointer data) {
  static_cast<GtkShell::Impl*>(data)->serve_ipc_request(request);
}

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

void on_menu_activate(GtkMenuItem*, gpointer data) {
  auto* impl = static_cast<GtkShell::Impl*>(g_object_get_data(G_OBJECT(data), "corvane-impl"));
  const char* id = static_cast<const char*>(g_object_get_data(G_OBJECT(data), "corvane-id"));
  if (impl == nullptr || id == nullptr || impl->updating_menu) return;
  if (auto handler = impl->menu_handler) handler(id);
}

gboolean on_ready(gpointer data) {
  auto* impl = static_cast<GtkShell::Impl*>(data);
  if (auto hook = impl->run_hook) hook(RunEvent::kReady, std::nullopt);
  return G_SOURCE_REMOVE;
}

// What a clicked notification hands back to the window that showed it.
struct NotificationClick {
  GtkShell::Impl* impl;
  std::string label;
  json extra;
};

void on_notification_action(NotifyNotification*, char*, gpointer data) {
  auto* click = static_cast<NotificationClick*>(data);
  ShellWindow* w = click->impl->ended ? nullptr : click->impl->find(click->label);
  if (w != nullptr) (void)click->impl->deliver(*w, std::string(kNotificationActionEvent), click->extra);
}

void free_notification_click(gpointer data) { delete static_cast<NotificationClick*>(data); }

// The notification object must live until it is closed for its action to arrive.
void on_notification_closed(NotifyNotification* n, gpointer) { g_object_unref(n); }

void on_tray_host_appeared(GDBusConnection*, const gchar*, const gchar*, gpointer data) {
  static_cast<GtkShell::Impl*>(data)->show_indicator();
}

// A web view asking for a new window (window.open, target=_blank) gets none: windows are made
// only through the shell's own command.
GtkWidget* on_create_web_view(WebKitWebView*, WebKitNavigationAction*, gpointer) { return nullptr; }

// The environment settings with which WebKit opens its inspector server (the way a WebDriver
// driver attaches to a program).
constexpr const char* kInspectorSettings[] = {"WEBKIT_INSPECTOR_SERVER", "WEBKIT_INSPECTOR_HTTP_SERVER"};

// A WebDriver session asks for a browsing context to drive: it gets the main window's view,
// which was made controllable when the shell started.
WebKitWebView* on_automation_create_view(WebKitAutomationSession*, gpointer data) {
  auto* impl = static_cast<GtkShell::Impl*>(data);
  ShellWindow* main = impl->find(kMainWindow);
  return main != nullptr ? main->view : nullptr;
}

void on_automation_started(WebKitWebContext*, WebKitAutomationSession* session, gpointer data) {
  auto* impl = static_cast<GtkShell::Impl*>(data);
  const auto& identity = impl->description.identity;
  WebKitApplicationInfo* info = webkit_application_info_new();
  webkit_application_info_set_name(info, identity.package_name.c_str());
  webkit_application_info_set_version(info, static_cast<guint64>(identity.version.major),
                                      static_cast<guint64>(identity.version.minor),
                                      static_cast<guint64>(identity.version.patch));
  webkit_automation_session_set_application_info(session, info);
  webkit_application_info_unref(info);
  g_signal_connect(session, "create-web-view", G_CALLBACK(on_automation_create_view), impl);
}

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
  if (window_rules != nullptr && !foreign_page) webkit_user_content_manager_add_filter(content, window_rules);

  auto* view = WEBKIT_WEB_VIEW(g_object_new(WEBKIT_TYPE_WEB_VIEW, "web-context", context,
                                            "user-content-manager", content, "is-controlled-by-automation",
                                            options.automation ? TRUE : FALSE, nullptr));
  g_object_unref(content);
  WebKitSettings* settings = webkit_web_view_get_settings(view);
  webkit_settings_set_enable_developer_extras(settings, FALSE);
  webkit_settings_set_javascript_can_open_windows_automatically(settings, FALSE);
  webkit_settings_set_allow_file_access_from_file_urls(settings, FALSE);
  webkit_settings_set_allow_universal_access_from_file_urls(settings, FALSE);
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

void GtkShell::Impl::window_destroyed(ShellWindow* w) {
  const std::string label = w->label;
  auto node = windows.extract(label);  // keeps `w` alive until the end of this function
  {
    std::lock_guard lock(labels_mutex);
    labels.erase(label);
  }
  if (auto hook = window_hook) hook(label, WindowEvent::kDestroyed);
  if (windows.empty() && loop != nullptr && !ended) shell_exit_request();
}

// The shell's own exit request (its last window is gone): the run hook may prevent it.
void GtkShell::Impl::shell_exit_request() {
  const bool prevent = run_hook && run_hook(RunEvent::kExitRequested, std::nullopt);
  if (!prevent) exit_with(0);
}

void GtkShell::Impl::exit_with(int code) {
  exit_code = code;
  if (loop != nullptr && g_main_loop_is_running(loop)) {
    g_main_loop_quit(loop);
  } else {
    exit_before_run = true;
  }
}

// --- bridge ----------------------------------------------------------------------------------

void GtkShell::Impl::serve_app_request(WebKitURISchemeRequest* request) {
  const std::string uri = webkit_uri_scheme_request_get_uri(request);
  auto refuse = [&](const std::string& text) {
    GError* error = g_error_new_literal(G_IO_ERROR, G_IO_ERROR_NOT_FOUND, text.c_str());
    webkit_uri_scheme_request_finish_error(request, error);
    g_error_free(error);
  };
  if (!is_app_origin_uri(uri) || description.assets == nullptr) {
    refuse("asset not found: " + uri);
    return;
  }
  auto answer = ui::description::serve_asset(
      *description.assets, description.content_security_policy, uri_path(uri), nonce,
      [](std::string_view line) { fmt::print(stderr, "asset server: {}\n", line); });
  if (!answer) {
    fmt::print(stderr, "asset server: {}\n", answer.error().text);
    refuse(answer.error().text);
    return;
  }
  GBytes* bytes = g_bytes_new(answer->body.data(), answer->body.size());
  GInputStream* stream = g_memory_input_stream_new_from_bytes(bytes);
  WebKitURISchemeResponse* response =
      webkit_uri_scheme_response_new(stream, static_cast<gint64>(answer->body.size()));
  webkit_uri_scheme_response_set_status(response, 200, nullptr);
  // Content-Type goes into the header map as well: without it there, scripts are refused
  // under nosniff.
  webkit_uri_scheme_response_set_content_type(response, answer->header("Content-Type").c_str());
  SoupMessageHeaders* headers = soup_message_headers_new(SOUP_MESSAGE_HEADERS_RESPONSE);
  for (const auto& [name, value] : answer->headers) {
    soup_message_headers_append(headers, name.c_str(), value.c_str());
  }
  webkit_uri_scheme_response_set_http_headers(response, headers);
  webkit_uri_scheme_request_finish_with_response(request, response);
  g_object_unref(response);
  g_object_unref(stream);
  g_bytes_unref(bytes);
}

void GtkShell::Impl::serve_ipc_request(WebKitURISchemeRequest* request) {
  const std::string uri = webkit_uri_scheme_request_get_uri(request);
  const char* method_text = webkit_uri_scheme_request_get_http_method(request);
  const std::string method = method_text != nullptr ? method_text : "";
  WebKitWebView* view = webkit_uri_scheme_request_get_web_view(request);
  ShellWindow* caller = view != nullptr ? window_for_view(view) : nullptr;
  const char* page_uri = view != nullptr ? webkit_web_view_get_uri(view) : nullptr;
  // Only the application's own pages may call: the window must show a page of its origin and
  // the request must come from that origin. Other origins (a framed foreign page, a page the
  // window was led to) get an answer without the cross-origin grant, which their fetch cannot
  // read.
  const bool trusted = caller != nullptr && page_uri != nullptr && is_app_origin_uri(page_uri) &&
                       header_value(request, "Origin") == kAppOrigin;
  if (!trusted) {
    fmt::print(stderr, "bridge: refused {} {} from {}\n", method, uri,
               header_value(request, "Origin"));
    finish_request(request, {403, "text/plain;charset=utf-8", "not allowed from this page"}, false);
    return;
  }
  if (method == "OPTIONS") {
    finish_request(request, {204, "text/plain;charset=utf-8", ""}, true);
    return;
  }
  if (method != "POST") {
    finish_request(request, {405, "text/plain;charset=utf-8", "commands are sent with POST"}, true);
    return;
  }
  auto body = read_body(request);
  if (!body) {
    finish_request(request, ipc_answer(std::unexpected(body.error())), true);
    return;
  }
  auto parsed = parse_ipc_request(uri, *body);
  if (!parsed) {
    finish_request(request, ipc_answer(std::unexpected(parsed.error())), true);
    return;
  }
  if (auto grant = shell_grant(parsed->command)) {
    base::Result<json> result = [&]() -> base::Result<json> {
      TRY_STATUS(ui::description::check_shell_command(description.permissions, caller->label,
                                                      true, *grant));
      return shell_command(*caller, *grant, parsed->args);
    }();
    finish_request(request, ipc_answer(result), true);
    note_answered(parsed->command);
    return;
  }
  if (!handler) {
    finish_request(request, ipc_answer(base::fail("no command handler")), true);
    return;
  }
  g_object_ref(request);
  auto answered = std::make_shared<std::atomic<bool>>(false);
  CommandReply reply = [request, answered, command = parsed->command](base::Result<json> result) {
    if (answered->exchange(true)) return;
    post([request, command, result = std::move(result)] {
      finish_request(request, ipc_answer(result), true);
      g_object_unref(request);
      note_answered(command);
    });
  };
  handler(parsed->command, std::move(parsed->args), caller->label, std::move(reply));
}

base::Status GtkShell::Impl::deliver(ShellWindow& w, const std::string& event, const json& payload) {
  const char* page_uri = webkit_web_view_get_uri(w.view);
  if (page_uri == nullptr || !is_app_origin_uri(page_uri)) return {};  // never to foreign pages
  const std::string script = event_script(event, payload);
  webkit_web_view_evaluate_javascript(w.view, script.c_str(), static_cast<gssize>(script.size()),
                                      nullptr, nullptr, nullptr, nullptr, nullptr);
  return {};
}

namespace {

json monitor_json(GdkMonitor* monitor) {
  if (monitor == nullptr) return nullptr;
  GdkRectangle geometry;
  gdk_monitor_get_geometry(monitor, &geometry);
  const int scale = gdk_monitor_get_scale_factor(monitor);
  const char* model = gdk_monitor_get_model(monitor);
  return {{"name", model != nullptr ? json(model) : json(nullptr)},
          {"position", {{"x", geometry.x * scale}, {"y", geometry.y * scale}}},
          {"size", {{"width", geometry.width * scale}, {"height", geometry.height * scale}}},
          {"scaleFactor", scale}};
}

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

base::Result<std::string> text_arg(const json& args, const char* key) {
  auto it = args.find(key);
  if (it == args.end() || !it->is_string()) {
    return base::fail(fmt::format("missing text argument `{}`", key));
  }
  return it->get<std::string>();
}

}  // namespace

base::Result<json> GtkShell::Impl::shell_command(ShellWindow& caller, const std::string& grant,
                                                 const json& args) {
  const std::string component = grant.substr(0, grant.find('.'));
  const std::string command = grant.substr(grant.find('.') + 1);

  if (component == "app") {
    if (command == "version") return description.identity.version.text();
    if (command == "name") return description.identity.product_name;
    if (command == "identifier") return description.identity.identifier;
  }
  if (component == "event") {
    if (command == "listen" || command == "unlisten") return nullptr;  // delivery is page-side
    const std::string event = TRY(text_arg(args, "event"));
    const json payload = args.contains("payload") ? args.at("payload") : json(nullptr);
    if (command == "emit") {
      for (auto& [label, w] : windows) TRY_STATUS(deliver(*w, event, payload));
      return nullptr;
    }
    if (command == "emit_to") {
      const std::string target = TRY(text_arg(args, "target"));
      // Events to a window that does not exist are dropped, as a broadcast to nobody would be.
      if (ShellWindow* w = find(target)) TRY_STATUS(deliver(*w, event, payload));
      return nullptr;
    }
  }
  if (component == "webview") {
    if (command == "create_webview_window") {
      WindowConfig config;
      config.label = TRY(text_arg(args, "label"));
      config.url = args.contains("url") && args.at("url").is_string()
                       ? args.at("url").get<std::string>()
                       : std::string("index.html");
      config.title = args.contains("title") && args.at("title").is_string()
                         ? args.at("title").get<std::string>()
                         : description.identity.product_name;
      config.width = int_arg(args, "width", 800);
      config.height = int_arg(args, "height", 600);
      config.min_width = int_arg(args, "minWidth", 0);
      config.min_height = int_arg(args, "minHeight", 0);
      config.decorations = bool_arg(args, "decorations", true);
      config.resizable = bool_arg(args, "resizable", true);
      config.visible = bool_arg(args, "visible", true);
      config.always_on_top = bool_arg(args, "alwaysOnTop", false);
      config.skip_taskbar = bool_arg(args, "skipTaskbar", false);
      config.focusable = bool_arg(args, "focus", true);
      config.centered = bool_arg(args, "center", false);
      // An https address opens in a window of its own that shows only that outside page.
      ShellWindow* w = TRY(create_window(config, is_https_uri(config.url)));
      if (args.contains("x") && args.contains("y")) {
        gtk_window_move(GTK_WINDOW(w->window), int_arg(args, "x", 0), int_arg(args, "y", 0));
      }
      return nullptr;
    }
    if (command == "get_all_webviews") {
      json labels_json = json::array();
      for (auto& [label, w] : windows) labels_json.push_back(label);
      return labels_json;
    }
  }
  if (component == "window") {
    const std::string label = args.contains("label") && args.at("label").is_string()
                                  ? args.at("label").get<std::string>()
                                  : caller.label;
    if (command == "get_all_windows") {
      json labels_json = json::array();
      for (auto& [l, w] : windows) labels_json.push_back(l);
      return labels_json;
    }
    GdkDisplay* display = gdk_display_get_default();
    if (command == "primary_monitor") return monitor_json(gdk_display_get_primary_monitor(display));
    if (command == "available_monitors") {
      json list = json::array();
      for (int i = 0; i < gdk_display_get_n_monitors(display); ++i) {
        list.push_back(monitor_json(gdk_display_get_monitor(display, i)));
      }
      return list;
    }
    if (command == "cursor_position") {
      int x = 0, y = 0;
      GdkDevice* pointer = gdk_seat_get_pointer(gdk_display_get_default_seat(display));
      gdk_device_get_position(pointer, nullptr, &x, &y);
      return json{{"x", x}, {"y", y}};
    }
    ShellWindow* w = TRY(window(label));
    GtkWindow* win = GTK_WINDOW(w->window);
    GdkWindow* gdk_window = gtk_widget_get_window(w->window);
    const GdkWindowState state =
        gdk_window != nullptr ? gdk_window_get_state(gdk_window) : static_cast<GdkWindowState>(0);
    const int scale = gtk_widget_get_scale_factor(w->window);
    if (command == "close") {
      gtk_window_close(win);
      return nullptr;
    }
    if (command == "show") {
      gtk_widget_show(w->window);
      return nullptr;
    }
    if (command == "hide") {
      gtk_widget_hide(w->window);
      return nullptr;
    }
    if (command == "set_focus") {
      gtk_window_present(win);
      return nullptr;
    }
    if (command == "start_dragging") {
      GdkDevice* pointer = gdk_seat_get_pointer(gdk_display_get_default_seat(display));
      int x = 0, y = 0;
      gdk_device_get_position(pointer, nullptr, &x, &y);
      gtk_window_begin_move_drag(win, 1, x, y, GDK_CURRENT_TIME);
      return nullptr;
    }
    if (command == "maximize") {
      gtk_window_maximize(win);
      return nullptr;
    }
    if (command == "unmaximize") {
      gtk_window_unmaximize(win);
      return nullptr;
    }
    if (command == "toggle_maximize") {
      if (gtk_window_is_maximized(win)) gtk_window_unmaximize(win);
      else gtk_window_maximize(win);
      return nullptr;
    }
    if (command == "minimize") {
      gtk_window_iconify(win);
      return nullptr;
    }
    if (command == "unminimize") {
      gtk_window_deiconify(win);
      return nullptr;
    }
    if (command == "center") {
      center(*w);
      return nullptr;
    }
    if (command == "set_size") {
      gtk_window_resize(win, std::max(1, int_arg(args, "width", 1)),
                        std::max(1, int_arg(args, "height", 1)));
      return nullptr;
    }
    if (command == "set_position") {
      gtk_window_move(win, int_arg(args, "x", 0), int_arg(args, "y", 0));
      return nullptr;
    }
    if (command == "set_fullscreen" || command == "set_simple_fullscreen") {
      if (bool_arg(args, "fullscreen", false)) gtk_window_fullscreen(win);
      else gtk_window_unfullscreen(win);
      return nullptr;
    }
    if (command == "set_decorations") {
      gtk_window_set_decorated(win, bool_arg(args, "decorations", true) ? TRUE : FALSE);
      return nullptr;
    }
    if (command == "set_title") {
      gtk_window_set_title(win, TRY(text_arg(args, "title")).c_str());
      return nullptr;
    }
    if (command == "is_maximized") return static_cast<bool>(gtk_window_is_maximized(win));
    if (command == "is_minimized") return (state & GDK_WINDOW_STATE_ICONIFIED) != 0;
    if (command == "is_fullscreen") return (state & GDK_WINDOW_STATE_FULLSCREEN) != 0;
    if (command == "is_focused") return static_cast<bool>(gtk_window_is_active(win));
    if (command == "is_decorated") return static_cast<bool>(gtk_window_get_decorated(win));
    if (command == "is_resizable") return static_cast<bool>(gtk_window_get_resizable(win));
    if (command == "is_visible") return static_cast<bool>(gtk_widget_get_visible(w->window));
    if (command == "is_enabled") return static_cast<bool>(gtk_widget_get_sensitive(w->window));
    if (command == "is_maximizable" || command == "is_minimizable" || command == "is_closable") {
      return true;
    }
    if (command == "title") return std::string(gtk_window_get_title(win) ? gtk_window_get_title(win) : "");
    if (command == "scale_factor") return scale;
    if (command == "outer_position" || command == "inner_position") {
      int x = 0, y = 0;
      gtk_window_get_position(win, &x, &y);
      return json{{"x", x * scale}, {"y", y * scale}};
    }
    if (command == "outer_size" || command == "inner_size") {
      int width = 0, height = 0;
      gtk_window_get_size(win, &width, &height);
      return json{{"width", width * scale}, {"height", height * scale}};
    }
    if (command == "current_monitor") {
      return monitor_json(gdk_window != nullptr ? gdk_display_get_monitor_at_window(display, gdk_window)
                                                : gdk_display_get_primary_monitor(display));
    }
    if (command == "theme") return nullptr;
  }
  if (component == "notification") {
    if (command == "is_permission_granted") {
      return notify_ready && notify_get_server_caps() != nullptr;
    }
    if (command == "request_permission") {
      return notify_ready ? "granted" : "denied";
    }
    if (command == "register_listener" || command == "remove_listener") return nullptr;
    if (command == "notify") {
      const std::string title = TRY(text_arg(args, "title"));
      const std::string body = args.contains("body") && args.at("body").is_string()
                                   ? args.at("body").get<std::string>()
                                   : std::string();
      const json extra = args.contains("extra") ? args.at("extra") : json(nullptr);
      return show_notification(title, body, caller.label, extra);
    }
  }
  return base::fail(fmt::format("shell command `{}` is not available", grant));
}

// --- tray ------------------------------------------------------------------------------------

base::Result<GtkWidget*> GtkShell::Impl::build_menu(const std::vector<MenuEntry>& entries) {
  GtkWidget* menu = gtk_menu_new();
  g_object_ref_sink(menu);
  for (const auto& entry : entries) {
    GtkWidget* item = nullptr;
    switch (entry.kind) {
      case MenuEntry::Kind::kSeparator:
        item = gtk_separator_menu_item_new();
        break;
      case MenuEntry::Kind::kItem:
        item = gtk_menu_item_new_with_label(entry.text.c_str());
        break;
      case MenuEntry::Kind::kCheck:
        item = gtk_check_menu_item_new_with_label(entry.text.c_str());
        gtk_check_menu_item_set_active(GTK_CHECK_MENU_ITEM(item), entry.checked ? TRUE : FALSE);
        break;
      case MenuEntry::Kind::kSubmenu: {
        item = gtk_menu_item_new_with_label(entry.text.c_str());
        auto submenu = build_menu(entry.children);
        if (!submenu) {
          g_object_unref(menu);
          return submenu;
        }
        gtk_menu_item_set_submenu(GTK_MENU_ITEM(item), *submenu);
        g_object_unref(*submenu);
        break;
      }
    }
    gtk_widget_set_sensitive(item, entry.enabled ? TRUE : FALSE);
    if (!entry.accelerator.empty() && entry.kind != MenuEntry::Kind::kSeparator) {
      GdkModifierType mods;
      // An accelerator that cannot be read leaves the item without one.
      if (auto key = parse_accelerator_key(entry.accelerator, &mods)) {
        GtkWidget* label = gtk_bin_get_child(GTK_BIN(item));
        if (GTK_IS_ACCEL_LABEL(label)) gtk_accel_label_set_accel(GTK_ACCEL_LABEL(label), *key, mods);
        // Pressed in a window, the key chooses the item as a click does (never while the item
        // is disabled: an insensitive menu item does not activate).
        if (entry.kind == MenuEntry::Kind::kItem || entry.kind == MenuEntry::Kind::kCheck)
          gtk_widget_add_accelerator(item, "activate", menu_accels, *key, mods, GTK_ACCEL_VISIBLE);
      }
    }
    if (!entry.id.empty()) {
      if (menu_items.contains(entry.id)) {
        gtk_widget_destroy(item);
        g_object_unref(menu);
        return base::fail(fmt::format("duplicate menu id `{}`", entry.id));
      }
      menu_items[entry.id] = item;
      if (entry.kind == MenuEntry::Kind::kItem || entry.kind == MenuEntry::Kind::kCheck) {
        g_object_set_data(G_OBJECT(item), "corvane-impl", this);
        g_object_set_data_full(G_OBJECT(item), "corvane-id", g_strdup(entry.id.c_str()), g_free);
        g_signal_connect(item, "activate", G_CALLBACK(on_menu_activate), item);
      }
    }
    gtk_menu_shell_append(GTK_MENU_SHELL(menu), item);
  }
  gtk_widget_show_all(menu);
  return menu;
}

base::Result<std::string> GtkShell::Impl::write_icon(const TrayIcon& icon) {
  if (icon.width <= 0 || icon.height <= 0 || icon.width > 1024 || icon.height > 1024 ||
      icon.rgba.size() != static_cast<std::size_t>(icon.width) * icon.height * 4) {
    return base::fail("invalid tray icon");
  }
  std::error_code ec;
  const fs::path dir = options.runtime_dir;
  fs::create_directories(dir, ec);
  if (ec) return base::fail(fmt::format("cannot create {}: {}", dir.string(), ec.message()));
  // A new file name for every icon: tray hosts cache icons by name.
  const std::string name = fmt::format("corvane-tray-{}-{}", getpid(), ++icon_serial);
  const fs::path file = dir / (name + ".png");
  GdkPixbuf* pixbuf = gdk_pixbuf_new_from_data(icon.rgba.data(), GDK_COLORSPACE_RGB, TRUE, 8,
                                               icon.width, icon.height, icon.width * 4, nullptr,
                                               nullptr);
  GError* error = nullptr;
  const bool saved = gdk_pixbuf_save(pixbuf, file.c_str(), "png", &error, nullptr);
  g_object_unref(pixbuf);
  if (!saved) return base::fail(gerror_text(error, "cannot write the tray icon"));
  if (!icon_file.empty()) fs::remove(icon_file, ec);
  icon_file = file;
  return name;
}

base::Result<json> GtkShell::Impl::show_notification(const std::string& title,
                                                     const std::string& body,
                                                     const std::string& label, const json& extra) {
  if (!notify_ready) return base::fail("notifications are not available");
  NotifyNotification* n = notify_notification_new(title.c_str(), body.c_str(), nullptr);
  notify_notification_add_action(n, "default", description.identity.product_name.c_str(),
                                 on_notification_action, new NotificationClick{this, label, extra},
                                 free_notification_click);
  g_signal_connect(n, "closed", G_CALLBACK(on_notification_closed), nullptr);
  GError* error = nullptr;
  if (!notify_notification_show(n, &error)) {
    g_object_unref(n);
    return base::fail(gerror_text(error, "notification failed"));
  }
  return nullptr;
}

void GtkShell::Impl::show_indicator() {
  if (tray_menu == nullptr || ended) return;
  if (indicator != nullptr) {
    // A host that came back (a restarted panel) has forgotten the icon.
    indicator->register_with_watcher();
    return;
  }
  auto made = StatusNotifierItem::create("corvane-tray", tray_menu,
                                         TrayLook{options.runtime_dir.string(), tray_icon_name, tray_tooltip},
                                         [this] {
                                           if (menu_handler) menu_handler("");
                                         });
  // Without the session bus there is no tray to show the icon in; the client runs on without it.
  if (made) indicator = std::move(*made);
}

// ---------------------------------------------------------------------------------------------

GtkShell::GtkShell(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}

GtkShell::~GtkShell() {
  impl_->ended = true;
  for (auto& [label, w] : impl_->windows) {
    g_signal_handlers_disconnect_by_data(w->window, w.get());
    gtk_widget_destroy(w->window);
  }
  impl_->windows.clear();
  if (impl_->tray_watch != 0) g_bus_unwatch_name(impl_->tray_watch);
  impl_->indicator.reset();
  if (impl_->tray_menu != nullptr) g_object_unref(impl_->tray_menu);
  g_object_unref(impl_->menu_accels);
  std::error_code ec;
  if (!impl_->icon_file.empty()) fs::remove(impl_->icon_file, ec);
  if (impl_->notify_ready) notify_uninit();
  if (impl_->window_rules != nullptr) webkit_user_content_filter_unref(impl_->window_rules);
  if (impl_->context != nullptr) g_object_unref(impl_->context);
}

namespace {

// Content rules of every window, applied by the web process after the navigation decision and
// before a request leaves: a top frame loads no document but the application's own pages, and a
// child frame, even one of the application's origin, never reaches the bridge.
constexpr std::string_view kWindowContentRules = R"([
  {"trigger": {"url-filter": ".*", "resource-type": ["document"], "load-context": ["top-frame"]},
   "action": {"type": "block"}},
  {"trigger": {"url-filter": "^corvane://localhost/", "resource-type": ["document"], "load-context": ["top-frame"]},
   "action": {"type": "ignore-previous-rules"}},

  {"trigger": {"url-filter": "^ipc:", "load-context": ["child-frame"]},
   "action": {"type": "block"}}
])";

struct RulesCompile {
  GMainLoop* loop = nullptr;
  WebKitUserContentFilter* filter = nullptr;
  std::string error;
};

void on_rules_saved(GObject* store, GAsyncResult* result, gpointer data) {
  auto* compile = static_cast<RulesCompile*>(data);
  GError* error = nullptr;
  compile->filter =
      webkit_user_content_filter_store_save_finish(WEBKIT_USER_CONTENT_FILTER_STORE(store), result, &error);
  if (compile->filter == nullptr) compile->error = gerror_text(error, "cannot compile the window rules");
  g_main_loop_quit(compile->loop);
}

// Compiles the rules into the cache directory; waits for it, as no window may open without them.
base::Result<WebKitUserContentFilter*> compile_window_rules(const fs::path& store_dir) {
  WebKitUserContentFilterStore* store = webkit_user_content_filter_store_new(store_dir.c_str());
  GBytes* source = g_bytes_new_static(kWindowContentRules.data(), kWindowContentRules.size());
  // WebKit reports the compiled rules on the main context, so that is what runs meanwhile.
  RulesCompile compile;
  compile.loop = g_main_loop_new(nullptr, FALSE);
  webkit_user_content_filter_store_save(store, "corvane-window-rules", source, nullptr, on_rules_saved, &compile);
  g_main_loop_run(compile.loop);
  g_main_loop_unref(compile.loop);
  g_bytes_unref(source);
  g_object_unref(store);
  if (compile.filter == nullptr) return base::fail(compile.error);
  return compile.filter;
}

}  // namespace

base::Result<std::unique_ptr<GtkShell>> GtkShell::create(
    const ui::description::AppDescription& description, GtkShellOptions options,
    CommandHandler handler, LinkOpener open_link) {
  if (!options.automation) {
    for (const char* name : kInspectorSettings) g_unsetenv(name);
  }
  if (!gtk_init_check(nullptr, nullptr)) return base::fail("cannot open the display");
  if (options.runtime_dir.empty()) options.runtime_dir = options.cache_dir / "tray";
  if (options.autostart_dir.empty()) options.autostart_dir = Autostart::default_dir();
  if (options.executable.empty()) {
    std::error_code ec;
    options.executable = fs::read_symlink("/proc/self/exe", ec).string();
  }
  auto impl = std::make_unique<Impl>(description, std::move(options), std::move(handler), std::move(open_link));
  if (g_getenv(kReportFirstAnswerVariable) != nullptr) report_first_answer = true;
  impl->window_rules = TRY(compile_window_rules(impl->options.cache_dir / "webview" / "rules"));
  impl->autostart = std::make_unique<Autostart>(impl->options.autostart_dir,
                                                description.identity.identifier,
                                                impl->options.executable,
                                                description.identity.product_name);

  const fs::path data = impl->options.data_dir / "webview";
  const fs::path cache = impl->options.cache_dir / "webview";
  WebKitWebsiteDataManager* manager = webkit_website_data_manager_new(
      "base-data-directory", data.c_str(), "base-cache-directory", cache.c_str(), nullptr);
  impl->context = webkit_web_context_new_with_website_data_manager(manager);
  g_object_unref(manager);

  WebKitSecurityManager* security = webkit_web_context_get_security_manager(impl->context);
  const std::string app_scheme(kAppScheme), ipc_scheme(kIpcScheme);
  webkit_security_manager_register_uri_scheme_as_secure(security, app_scheme.c_str());
  webkit_security_manager_register_uri_scheme_as_cors_enabled(security, app_scheme.c_str());
  webkit_security_manager_register_uri_scheme_as_secure(security, ipc_scheme.c_str());
  webkit_security_manager_register_uri_scheme_as_cors_enabled(security, ipc_scheme.c_str());
  webkit_web_context_register_uri_scheme(impl->context, app_scheme.c_str(), app_scheme_cb,
                                         impl.get(), nullptr);
  webkit_web_context_register_uri_scheme(impl->context, ipc_scheme.c_str(), ipc_scheme_cb,
                                         impl.get(), nullptr);

  if (impl->options.automation) {
    webkit_web_context_set_automation_allowed(impl->context, TRUE);
    g_signal_connect(impl->context, "automation-started", G_CALLBACK(on_automation_started), impl.get());
  }

  impl->notify_ready = notify_init(description.identity.product_name.c_str());
  return std::unique_ptr<GtkShell>(new GtkShell(std::move(impl)));
}

WebKitWebContext* GtkShell::web_context() { return impl_->context; }

int GtkShell::run() {
  Impl& impl = *impl_;
  for (const auto& config : impl.description.windows) {
    if (!config.create_at_start) continue;
    if (auto created = impl.create_window(config); !created) {
      fmt::print(stderr, "desktop shell: cannot create window {}: {}\n", config.label,
                 created.error().text);
      impl.ended = true;
      return 1;
    }
  }
  impl.loop = g_main_loop_new(nullptr, FALSE);
  g_idle_add(on_ready, &impl);
  if (!impl.exit_before_run) g_main_loop_run(impl.loop);
  impl.ended = true;
  if (impl.run_hook) impl.run_hook(RunEvent::kExit, impl.exit_code);
  g_main_loop_unref(impl.loop);
  impl.loop = nullptr;
  return impl.exit_code.value_or(0);
}

void GtkShell::run_on_ui(std::function<void()> job) {
  if (impl_->on_ui_thread()) {
    job();
    return;
  }
  post(std::move(job));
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

base::Status GtkShell::emit_to(const std::string& label, const std::string& event,
                               const nlohmann::json& payload) {
  return impl_->sync_status([this, label, event, payload]() -> base::Status {
    ShellWindow* w = TRY(impl_->window(label));
    return impl_->deliver(*w, event, payload);
  });
}

base::Status GtkShell::tray_create(const std::vector<MenuEntry>& menu, const TrayIcon& icon,
                                   const std::string& tooltip) {
  return impl_->sync_status([this, menu, icon, tooltip]() -> base::Status {
    if (impl_->tray_menu != nullptr) return base::fail("the tray already exists");
    impl_->tray_icon_name = TRY(impl_->write_icon(icon));
    impl_->tray_menu = TRY(impl_->build_menu(menu));
    impl_->tray_tooltip = tooltip;
    // The icon is shown through a StatusNotifier host: it is announced once a host is on the
    // session bus (now or later) and again whenever a host comes back.
    impl_->tray_watch = g_bus_watch_name(G_BUS_TYPE_SESSION, "org.kde.StatusNotifierWatcher",
                                         G_BUS_NAME_WATCHER_FLAGS_NONE, on_tray_host_appeared,
                                         nullptr, impl_.get(), nullptr);
    return {};
  });
}

base::Status GtkShell::menu_set_text(const std::string& id, const std::string& text) {
  return impl_->sync_status([this, id, text]() -> base::Status {
    auto it = impl_->menu_items.find(id);
    if (it == impl_->menu_items.end()) return base::fail(fmt::format("menu item not found: {}", id));
    gtk_menu_item_set_label(GTK_MENU_ITEM(it->second), text.c_str());
    return {};
  });
}

base::Status GtkShell::menu_set_checked(const std::string& id, bool checked) {
  return impl_->sync_status([this, id, checked]() -> base::Status {
    auto it = impl_->menu_items.find(id);
    if (it == impl_->menu_items.end() || !GTK_IS_CHECK_MENU_ITEM(it->second)) {
      return base::fail(fmt::format("check menu item not found: {}", id));
    }
    // Setting the state activates the item in GTK; that is not a user's choice.
    impl_->updating_menu = true;
    gtk_check_menu_item_set_active(GTK_CHECK_MENU_ITEM(it->second), checked ? TRUE : FALSE);
    impl_->updating_menu = false;
    return {};
  });
}

base::Status GtkShell::menu_set_enabled(const std::string& id, bool enabled) {
  return impl_->sync_status([this, id, enabled]() -> base::Status {
    auto it = impl_->menu_items.find(id);
    if (it == impl_->menu_items.end()) return base::fail(fmt::format("menu item not found: {}", id));
    gtk_widget_set_sensitive(it->second, enabled ? TRUE : FALSE);
    return {};
  });
}

base::Status GtkShell::tray_set_icon(const TrayIcon& icon) {
  return impl_->sync_status([this, icon]() -> base::Status {
    if (impl_->tray_menu == nullptr) return base::fail("the tray does not exist");
    impl_->tray_icon_name = TRY(impl_->write_icon(icon));
    if (impl_->indicator != nullptr) impl_->indicator->set_icon(impl_->options.runtime_dir.string(), impl_->tray_icon_name);
    return {};
  });
}

base::Status GtkShell::tray_set_tooltip(const std::string& tooltip) {
  return impl_->sync_status([this, tooltip]() -> base::Status {
    if (impl_->tray_menu == nullptr) return base::fail("the tray does not exist");
    impl_->tray_tooltip = tooltip;
    if (impl_->indicator != nullptr) impl_->indicator->set_title(tooltip);
    return {};
  });
}

void GtkShell::on_menu(std::function<void(const std::string& id)> handler) {
  impl_->menu_handler = std::move(handler);
}

NotificationPermission GtkShell::notification_permission() {
  return impl_->sync<NotificationPermission>(
      [this] {
        if (!impl_->notify_ready) return NotificationPermission::kDenied;
        GList* caps = notify_get_server_caps();
        if (caps == nullptr) return NotificationPermission::kDenied;
        g_list_free_full(caps, g_free);
        return NotificationPermission::kGranted;
      },
      NotificationPermission::kDenied);
}

base::Status GtkShell::notify(const std::string& title, const std::string& body) {
  return impl_->sync_status([this, title, body]() -> base::Status {
    if (!impl_->notify_ready) return base::fail("notifications are not available");
    NotifyNotification* n = notify_notification_new(title.c_str(), body.c_str(), nullptr);
    GError* error = nullptr;
    const bool shown = notify_notification_show(n, &error);
    g_object_unref(n);
    if (!shown) return base::fail(gerror_text(error, "notification failed"));
    return {};
  });
}

base::Status GtkShell::clipboard_write_text(const std::string& text) {
  return impl_->sync_status([text]() -> base::Status {
    GtkClipboard* clipboard = gtk_clipboard_get(GDK_SELECTION_CLIPBOARD);
    if (clipboard == nullptr) return base::fail("the clipboard is not available");
    gtk_clipboard_set_text(clipboard, text.data(), static_cast<gint>(text.size()));
    gtk_clipboard_store(clipboard);
    return {};
  });
}

base::Result<bool> GtkShell::autostart_is_enabled() { return impl_->autostart->is_enabled(); }
base::Status GtkShell::autostart_enable() { return impl_->autostart->enable(); }
base::Status GtkShell::autostart_disable() { return impl_->autostart->disable(); }

namespace {

// "*.pdf" as "*.[pP][dD][fF]": extensions are matched in any letter case, as Windows does.
std::string any_case_pattern(const std::string& extension) {
  std::string out = "*.";
  for (char c : extension) {
    const char lower = (c >= 'A' && c <= 'Z') ? static_cast<char>(c + 32) : c;
    const char upper = (c >= 'a' && c <= 'z') ? static_cast<char>(c - 32) : c;
    if (lower == upper) {
      out.push_back(c);
    } else {
      out += {'[', lower, upper, ']'};
    }
  }
  return out;
}

GtkFileChooserNative* make_chooser(const DialogOptions& options, GtkFileChooserAction action,
                                   const char* accept) {
  GtkFileChooserNative* chooser =
      gtk_file_chooser_native_new(options.title.c_str(), nullptr, action, accept, nullptr);
  GtkFileChooser* fc = GTK_FILE_CHOOSER(chooser);
  for (const auto& filter : options.filters) {
    GtkFileFilter* f = gtk_file_filter_new();
    gtk_file_filter_set_name(f, filter.name.c_str());
    for (const auto& ext : filter.extensions) {
      gtk_file_filter_add_pattern(f, ext == "*" ? "*" : any_case_pattern(ext).c_str());
    }
    gtk_file_chooser_add_filter(fc, f);
  }
  if (!options.default_path.empty()) {
    const fs::path p(options.default_path);
    std::error_code ec;
    if (fs::is_directory(p, ec)) {
      gtk_file_chooser_set_current_folder(fc, p.c_str());
    } else {
      if (p.has_parent_path()) gtk_file_chooser_set_current_folder(fc, p.parent_path().c_str());
      if (action == GTK_FILE_CHOOSER_ACTION_SAVE) {
        gtk_file_chooser_set_current_name(fc, p.filename().c_str());
      }
    }
  }
  return chooser;
}

}  // namespace

base::Result<std::vector<std::string>> GtkShell::dialog_open(const DialogOptions& options) {
  return impl_->sync_result<std::vector<std::string>>(
      [options]() -> base::Result<std::vector<std::string>> {
        GtkFileChooserNative* chooser = make_chooser(options, GTK_FILE_CHOOSER_ACTION_OPEN, "_Open");
        gtk_file_chooser_set_select_multiple(GTK_FILE_CHOOSER(chooser), options.multiple);
        std::vector<std::string> picked;
        if (gtk_native_dialog_run(GTK_NATIVE_DIALOG(chooser)) == GTK_RESPONSE_ACCEPT) {
          GSList* files = gtk_file_chooser_get_filenames(GTK_FILE_CHOOSER(chooser));
          for (GSList* it = files; it != nullptr; it = it->next) {
            picked.emplace_back(static_cast<char*>(it->data));
          }
          g_slist_free_full(files, g_free);
        }
        g_object_unref(chooser);
        return picked;
      });
}

base::Result<std::optional<std::string>> GtkShell::dialog_save(const DialogOptions& options) {
  return impl_->sync_result<std::optional<std::string>>(
      [options]() -> base::Result<std::optional<std::string>> {
        GtkFileChooserNative* chooser = make_chooser(options, GTK_FILE_CHOOSER_ACTION_SAVE, "_Save");
        gtk_file_chooser_set_do_overwrite_confirmation(GTK_FILE_CHOOSER(chooser), TRUE);
        std::optional<std::string> picked;
        if (gtk_native_dialog_run(GTK_NATIVE_DIALOG(chooser)) == GTK_RESPONSE_ACCEPT) {
          char* file = gtk_file_chooser_get_filename(GTK_FILE_CHOOSER(chooser));
          if (file != nullptr) {
            picked = std::string(file);
            g_free(file);
          }
        }
        g_object_unref(chooser);
        return picked;
      });
}

void GtkShell::on_window_event(std::function<bool(const std::string&, WindowEvent)> hook) {
  impl_->window_hook = std::move(hook);
}

void GtkShell::on_run_event(std::function<bool(RunEvent, std::optional<int>)> hook) {
  impl_->run_hook = std::move(hook);
}

void GtkShell::request_exit(int code) {
  run_on_ui([this, code] {
    const bool prevent = impl_->run_hook && impl_->run_hook(RunEvent::kExitRequested, code);
    if (!prevent) impl_->exit_with(code);
  });
}

}  // namespace platform::shell
