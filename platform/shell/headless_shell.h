#pragma once
// A shell without a display, for tests and for running the backend alone. It keeps the state the
// backend can change (windows, tray, events sent, notifications, clipboard, start at login) so a
// test can look at it, and runs its own UI thread so that "runs on the UI thread" means what it
// means in the desktop program.
#include <condition_variable>
#include <deque>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "platform/shell/page_router.h"
#include "platform/shell/shell.h"

namespace platform::shell {

class HeadlessShell final : public Shell {
 public:
  struct WindowState {
    bool visible = false;
    bool minimized = false;
    bool maximized = false;
    bool focused = false;
    bool fullscreen = false;
    bool decorated = true;
    int centered = 0;  // how often it was centred
    std::string title;
    int cleared = 0;  // how often its browsing data was cleared
    int x = 0;
    int y = 0;
    int width = 800;
    int height = 600;
    // What a page asked for when it made the window (absent for the windows made at start).
    std::optional<NewWindow> created;
  };
  struct Emitted {
    std::string target;  // "" for every window
    std::string event;
    nlohmann::json payload;
  };

  // Starts the UI thread. `windows` are created hidden; `app` is what the page's `app.*` commands
  // answer.
  explicit HeadlessShell(std::vector<std::string> windows = {kMainWindow}, AppFacts app = {});
  ~HeadlessShell() override;

  // ---- WindowFacet ----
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

  // ---- TrayFacet ----
  base::Status tray_create(const std::vector<MenuEntry>& menu, const TrayIcon& icon,
                           const std::string& tooltip) override;
  base::Status menu_set_text(const std::string& id, const std::string& text) override;
  base::Status menu_set_checked(const std::string& id, bool checked) override;
  base::Status menu_set_enabled(const std::string& id, bool enabled) override;
  base::Status tray_set_icon(const TrayIcon& icon) override;
  base::Status tray_set_tooltip(const std::string& tooltip) override;
  void on_menu(std::function<void(const std::string& id)> handler) override;

  // ---- NotificationFacet ----
  NotificationPermission notification_permission() override;
  NotificationPermission request_notification_permission() override;
  base::Status notify(const std::string& title, const std::string& body) override;
  base::Status notify_for_window(const std::string& title, const std::string& body,
                                 const std::string& label, const nlohmann::json& extra) override;

  // ---- DialogFacet ----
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
  // Keeps no files; records that it was asked (cleaned_up_before_exit).
  void clean_up_before_exit() override;

  // ---- driving it from a test (each runs on the UI thread and waits) ----
  // Delivers a window event; answers whether the hook prevented it. A close that goes ahead
  // removes the window.
  bool fire_window_event(const std::string& label, WindowEvent event);
  // Delivers a run event; answers whether the hook prevented it.
  bool fire_run_event(RunEvent event, std::optional<int> exit_code = std::nullopt);
  // Chooses a tray item as a user would (id "" is a click on the icon).
  void choose_menu(const std::string& id);
  // Waits until every job queued on the UI thread so far has run.
  void drain();
  // The shell's own commands of the page ("shell.<component>.<command>", given as the grant
  // "component.command"), through the router every shell uses. `caller` is the calling window's
  // label. A shell without a display has no monitors and its pointer rests at the origin.
  base::Result<nlohmann::json> shell_command(const std::string& caller, const std::string& grant,
                                             const nlohmann::json& args);
  // The same command as a page's bridge takes it: refused unless `permissions` grant it to the
  // calling window, then served by a component's command group (command_groups()) or the router.
  // `reply` is called once, at once or later from another thread.
  void page_command(const std::vector<ui::description::PermissionSet>& permissions, const std::string& caller,
                    const std::string& grant, nlohmann::json args, CommandReply reply);
  // Called with every event sent to the front end, on the sender's thread, after it is recorded.
  void on_emitted(std::function<void(const Emitted&)> observer);
  // Makes the named operation ("menu_set_text", "tray_set_icon", "notify", ...) fail with `text`
  // until cleared with nullopt.
  void set_failure(const std::string& operation, std::optional<std::string> text);
  void set_notification_permission(NotificationPermission permission);
  // The displays, the first being the primary one; a window is on the one that holds its
  // top-left corner, else on the primary one. None at first.
  void set_monitors(std::vector<Monitor> monitors);
  // The test plays the user at the native dialogs: each dialog is answered by these (called with
  // the dialog's options); without an answer a dialog counts as cancelled.
  using OpenDialogAnswer = std::function<base::Result<std::vector<std::string>>(const DialogOptions&)>;
  using SaveDialogAnswer = std::function<base::Result<std::optional<std::string>>(const DialogOptions&)>;
  void answer_open_dialogs(OpenDialogAnswer answer);
  void answer_save_dialogs(SaveDialogAnswer answer);
  // Start at login kept somewhere real (the test bridge's XDG autostart entry) instead of the
  // in-memory flag; both functions are required.
  struct AutostartStore {
    std::function<base::Result<bool>()> read;
    std::function<base::Status(bool enabled)> write;
  };
  void use_autostart_store(AutostartStore store);
  bool on_ui_thread() const { return std::this_thread::get_id() == ui_thread_.get_id(); }

  // ---- what happened ----
  std::optional<WindowState> window(const std::string& label) const;
  std::vector<Emitted> emitted() const;
  std::vector<std::string> notifications() const;  // "title\nbody"
  // Where a click on each page notification (shell.notification.notify) goes: the window's label
  // and the `extra` it hands back, in the order they were shown.
  std::vector<std::pair<std::string, nlohmann::json>> notification_clicks() const;
  std::string clipboard() const;
  // The tray as it stands: nullopt before it was created.
  std::optional<MenuEntry> menu_item(const std::string& id) const;
  std::vector<MenuEntry> tray_menu() const;  // the layout as created
  std::optional<std::string> tray_tooltip() const;
  std::optional<TrayIcon> tray_icon() const;
  std::optional<int> exit_code() const;  // set once the loop was asked to end and did
  bool cleaned_up_before_exit() const;
  // Waits up to `timeout` for the loop to end.
  std::optional<int> wait_for_exit(std::chrono::milliseconds timeout) const;

 private:
  base::Status with_window(const std::string& label, const std::function<void(WindowState&)>& f);
  // The injected failure of `operation`, if any; the caller holds mutex_.
  base::Status injected(const std::string& operation) const;
  // Runs `job` on the UI thread and waits for it.
  void run_and_wait(std::function<void()> job);
  void loop();
  void record(Emitted emitted);

  mutable std::mutex mutex_;
  mutable std::condition_variable cv_;
  std::deque<std::function<void()>> jobs_;
  bool stopping_ = false;
  std::size_t running_ = 0;

  std::map<std::string, WindowState> windows_;
  std::vector<Emitted> emitted_;
  std::vector<std::string> notifications_;
  std::vector<std::pair<std::string, nlohmann::json>> notification_clicks_;
  AppFacts app_;
  std::string clipboard_;
  bool autostart_ = false;
  std::optional<AutostartStore> autostart_store_;
  bool tray_created_ = false;
  std::vector<MenuEntry> tray_menu_;
  std::map<std::string, MenuEntry> menu_items_;
  std::string tray_tooltip_;
  TrayIcon tray_icon_;
  std::map<std::string, std::string> failures_;
  NotificationPermission permission_ = NotificationPermission::kGranted;
  std::optional<int> exit_code_;
  bool cleaned_up_ = false;
  std::vector<Monitor> monitors_;

  std::function<void(const std::string&)> menu_handler_;
  std::function<void(const Emitted&)> emitted_observer_;
  std::function<bool(const std::string&, WindowEvent)> window_hook_;
  std::function<bool(RunEvent, std::optional<int>)> run_hook_;
  OpenDialogAnswer open_dialog_answer_;
  SaveDialogAnswer save_dialog_answer_;

  std::thread ui_thread_;  // last: starts after every member above exists
};

}  // namespace platform::shell
