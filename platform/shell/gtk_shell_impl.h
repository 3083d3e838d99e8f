#pragma once
// The GTK shell's own state, shared by the files that implement it: the shell itself (start, run
// loop, exit), its windows and web views, the page bridge, the tray, notifications and dialogs.
#include <atomic>
#include <chrono>
#include <filesystem>
#include <functional>
#include <future>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <thread>

#include <fmt/core.h>
#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include "platform/shell/autostart.h"
#include "platform/shell/bridge.h"
#include "platform/shell/gtk_shell.h"
#include "platform/shell/software_rendering.h"
#include "platform/shell/status_notifier_item.h"
#include "ui/description/asset_server.h"

namespace platform::shell {

namespace fs = std::filesystem;
using nlohmann::json;
using ui::description::WindowConfig;

inline constexpr auto kUiCallTimeout = std::chrono::seconds(60);

// The text of a GLib error (which it frees), or `fallback` without one.
std::string gerror_text(GError* error, std::string_view fallback);

// Queues `job` on the UI thread's main context.
void post(std::function<void()> job);

// Turns on the first-answer diagnostic when kReportFirstAnswerVariable is set.
void report_first_answer_from_environment();

// The web context's handlers of the application's scheme and of the bridge; `data` is the Impl.
void app_scheme_cb(WebKitURISchemeRequest* request, gpointer data);
void ipc_scheme_cb(WebKitURISchemeRequest* request, gpointer data);

// The window rules' compilation, begun as the shell is made and ended on the main context.
struct WindowRulesCompile {
  WebKitUserContentFilter* filter = nullptr;  // held here until a window takes it
  std::string error;
  bool done = false;
  WindowRulesCompile() = default;
  WindowRulesCompile(const WindowRulesCompile&) = delete;
  WindowRulesCompile& operator=(const WindowRulesCompile&) = delete;
  ~WindowRulesCompile() {
    if (filter != nullptr) webkit_user_content_filter_unref(filter);
  }
};

struct ShellWindow {
  GtkShell::Impl* impl = nullptr;
  std::string label;
  GtkWidget* window = nullptr;
  WebKitWebView* view = nullptr;
  // Shows one outside https page (a payment page): never the application's pages, never the
  // bridge.
  bool foreign = false;
  // The events for the page, and the page's wait for them while it is held (a reference of its
  // own).
  PageEvents events;
  WebKitURISchemeRequest* event_wait = nullptr;
};

struct GtkShell::Impl {
  GtkShell* owner = nullptr;  // set as the shell is made; the page router works over its facets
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
  // The tray icon's current file. Written on the UI thread, removed from any thread by the
  // clean-up before exit, after which no new one is kept.
  std::mutex icon_file_lock;
  fs::path icon_file;
  bool icon_files_released = false;

  GMainLoop* loop = nullptr;
  std::optional<int> exit_code;
  bool exit_before_run = false;
  std::atomic<bool> ended{false};
  bool notify_ready = false;
  std::unique_ptr<Autostart> autostart;

  LinkOpener open_link;
  // Compiled once at start and shared by every window (see kWindowContentRules): WebKit compiles
  // them on a thread of its own while the shell and the application are made, and the first
  // window waits for them (await_window_rules).
  WebKitUserContentFilter* window_rules = nullptr;
  std::shared_ptr<WindowRulesCompile> rules_compile;
  // The web views' pages are drawn by a software renderer (platform/shell/software_rendering.h).
  bool software_rendering = false;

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
  // The compiled window rules in window_rules; fails when they could not be compiled, as no window
  // may open without them.
  base::Status await_window_rules();
  void center(ShellWindow& w);
  void window_destroyed(ShellWindow* w);
  void shell_exit_request();
  void exit_with(int code);

  // --- bridge ------------------------------------------------------------------------------

  void serve_app_request(WebKitURISchemeRequest* request);
  void serve_ipc_request(WebKitURISchemeRequest* request);
  base::Status deliver(ShellWindow& w, const std::string& event, const json& payload);
  // Holds the page's wait for its events, answered at once when some are queued. A window's page
  // has one wait; an earlier one still held belongs to a page that has gone or stopped asking.
  void hold_event_wait(ShellWindow& w, WebKitURISchemeRequest* request);
  // Answers the held wait with every queued event.
  void answer_event_wait(ShellWindow& w);
  // Answers the held wait, if any, with no events (they stay queued for the next wait).
  void release_event_wait(ShellWindow& w);

  // --- tray --------------------------------------------------------------------------------

  base::Result<GtkWidget*> build_menu(const std::vector<MenuEntry>& entries);
  void show_indicator();
  base::Result<std::string> write_icon(const TrayIcon& icon);
};

}  // namespace platform::shell
