#pragma once
// The desktop shell on GTK 3 and WebKitGTK: windows by label with one web view each, the
// application's own origin served from the embedded assets, the script bridge, the tray (a
// StatusNotifierItem with its menu over dbusmenu), notifications (libnotify), clipboard, start at
// login and file dialogs.
#include <filesystem>
#include <functional>
#include <memory>
#include <string>

#include <nlohmann/json.hpp>

#include "base/result.h"
#include "platform/shell/shell.h"
#include "ui/description/description.h"

typedef struct _WebKitWebContext WebKitWebContext;

namespace platform::shell {

// Receives every program command a page sends: name, arguments, the calling window's label and
// the reply, which may be called once from any thread.
using CommandHandler = std::function<void(std::string name, nlohmann::json args,
                                          std::string window_label, CommandReply reply)>;

// Opens an https link outside the application, in the user's browser; answers an error for
// anything it will not open.
using LinkOpener = std::function<base::Status(const std::string& url)>;

// A diagnostic for start-up measurements, off by default: when this variable is set as the shell
// starts, the first command the shell answers to a page is written to stderr as one line,
// "diagnostic: first command answered: <command>". What the user sees does not change.
inline constexpr const char* kReportFirstAnswerVariable = "CORVANE_REPORT_FIRST_ANSWER";
inline constexpr std::string_view kFirstAnswerLine = "diagnostic: first command answered: ";

struct GtkShellOptions {
  std::filesystem::path data_dir;   // web view storage (local storage, cookies) lives below it
  std::filesystem::path cache_dir;  // web view caches live below it
  std::filesystem::path runtime_dir;  // tray icon files; default: cache_dir / "tray"
  std::filesystem::path autostart_dir;  // default: the XDG autostart directory
  std::string executable;               // started at login; default: this program
  // Lets a WebDriver session drive the windows (test builds only): the web context allows
  // automation, every web view is made controllable, and a session's request for a browsing
  // context gets the main window. Without it the inspector-server settings are cleared before
  // any web context exists, so nothing can attach to the program.
  bool automation = false;
};

class GtkShell final : public Shell {
 public:
  // Initialises GTK (fails without a display) and the web view context. Windows are created by
  // run(). The description must outlive the shell. Every window stays on the application's own
  // origin: an https link the user opens from a page goes to `open_link` instead, any other
  // departure is refused, and only a window's top frame reaches the bridge.
  static base::Result<std::unique_ptr<GtkShell>> create(
      const ui::description::AppDescription& description, GtkShellOptions options,
      CommandHandler handler, LinkOpener open_link);
  ~GtkShell() override;

  // Creates the description's start-up windows, raises kReady, runs the event loop until an
  // exit goes through and returns its exit code. Call on the thread that created the shell.
  int run();

  // For test programs that must trust a local test certificate: makes the web views accept the certificate in `pem_file` from `host` (a test build's
  // stand-in server); nothing else about certificate checks changes.
  base::Status allow_certificate_for_host(const std::string& pem_file, const std::string& host);

  // ---- WindowFacet (gtk_window.cpp) ----
  bool has_window(const std::string& label) const override;
  std::vector<std::string> window_labels() const override;
  base::Status window_create(const NewWindow& window) override;
  base::Status window_show(const std::string& label) override;
  base::Status window_hide(const std::string& label) override;
  base::Status window_unminimize(const std::string& label) override;
  base::Status window_minimize(const std::string& label) override;
  base::Status window_maximize(const std::string& label) override;
  base::Status window_unmaximize(const std::string& label) override;
  base::Result<bool> window_is_maximized(const std::string& label) override;
  base::Result<bool> window_is_visible(const std::string& label) override;
  base::Status window_focus(const std::string& label) override;
  base::Status window_center(const std::string& label) override;
  base::Status window_set_title(const std::string& label, const std::string& title) override;
  base::Status window_set_size(const std::string& label, int width, int height) override;
  base::Status window_set_position(const std::string& label, int x, int y) override;
  base::Status window_set_fullscreen(const std::string& label, bool fullscreen) override;
  base::Status window_set_decorations(const std::string& label, bool decorations) override;
  base::Status window_start_dragging(const std::string& label) override;
  base::Status window_close(const std::string& label) override;
  base::Result<WindowFacts> window_facts(const std::string& label) override;
  base::Result<std::optional<Monitor>> window_monitor(const std::string& label) override;
  base::Status window_clear_browsing_data(const std::string& label) override;
  std::optional<Monitor> primary_monitor() override;
  std::vector<Monitor> monitors() override;
  std::pair<int, int> cursor_position() override;
  base::Status emit(const std::string& event, const nlohmann::json& payload) override;
  base::Status emit_to(const std::string& label, const std::string& event,
                       const nlohmann::json& payload) override;
  void on_window_event(std::function<bool(const std::string& label, WindowEvent event)> hook) override;

  // ---- TrayFacet (gtk_tray.cpp) ----
  base::Status tray_create(const std::vector<MenuEntry>& menu, const TrayIcon& icon,
                           const std::string& tooltip) override;
  base::Status menu_set_text(const std::string& id, const std::string& text) override;
  base::Status menu_set_checked(const std::string& id, bool checked) override;
  base::Status menu_set_enabled(const std::string& id, bool enabled) override;
  base::Status tray_set_icon(const TrayIcon& icon) override;
  base::Status tray_set_tooltip(const std::string& tooltip) override;
  void on_menu(std::function<void(const std::string& id)> handler) override;

  // ---- NotificationFacet (gtk_notification.cpp) ----
  NotificationPermission notification_permission() override;
  NotificationPermission request_notification_permission() override;
  base::Status notify(const std::string& title, const std::string& body) override;
  base::Status notify_for_window(const std::string& title, const std::string& body,
                                 const std::string& label, const nlohmann::json& extra) override;

  // ---- DialogFacet (gtk_dialog.cpp) ----
  base::Result<std::vector<std::string>> dialog_open(const DialogOptions& options) override;
  base::Result<std::optional<std::string>> dialog_save(const DialogOptions& options) override;

  // ---- Shell ----
  void run_on_ui(std::function<void()> job) override;
  base::Status clipboard_write_text(const std::string& text) override;
  base::Result<bool> autostart_is_enabled() override;
  base::Status autostart_enable() override;
  base::Status autostart_disable() override;
  void on_run_event(std::function<bool(RunEvent event, std::optional<int> exit_code)> hook) override;
  void request_exit(int code) override;
  void clean_up_before_exit() override;

  struct Impl;

 private:
  explicit GtkShell(std::unique_ptr<Impl> impl);
  std::unique_ptr<Impl> impl_;
};

}  // namespace platform::shell
