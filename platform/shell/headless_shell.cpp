#include "platform/shell/headless_shell.h"

#include <future>
#include <stdexcept>
#include <tuple>

#include <fmt/format.h>

#include "platform/shell/bridge.h"

namespace platform::shell {

namespace {
base::Status no_window(const std::string& label) {
  return base::fail(fmt::format("window `{}` not found", label));
}

void collect_items(const std::vector<MenuEntry>& entries, std::map<std::string, MenuEntry>& out) {
  for (const auto& e : entries) {
    if (!e.id.empty()) out[e.id] = e;
    collect_items(e.children, out);
  }
}
}  // namespace

HeadlessShell::HeadlessShell(std::vector<std::string> windows, AppFacts app) : app_(std::move(app)) {
  for (auto& label : windows) windows_[label] = WindowState{};
  ui_thread_ = std::thread([this] { loop(); });
}

HeadlessShell::~HeadlessShell() {
  {
    std::lock_guard lock(mutex_);
    stopping_ = true;
  }
  cv_.notify_all();
  ui_thread_.join();
}

void HeadlessShell::loop() {
  std::unique_lock lock(mutex_);
  for (;;) {
    cv_.wait(lock, [&] { return stopping_ || !jobs_.empty(); });
    if (jobs_.empty()) return;  // stopping and nothing left
    auto job = std::move(jobs_.front());
    jobs_.pop_front();
    ++running_;
    lock.unlock();
    try {
      job();
    } catch (...) {
      // A UI job has nobody to report to; the desktop loop would drop it the same way.
    }
    lock.lock();
    --running_;
    cv_.notify_all();
  }
}

void HeadlessShell::run_on_ui(std::function<void()> job) {
  if (on_ui_thread()) {
    job();
    return;
  }
  {
    std::lock_guard lock(mutex_);
    jobs_.push_back(std::move(job));
  }
  cv_.notify_all();
}

void HeadlessShell::run_and_wait(std::function<void()> job) {
  if (on_ui_thread()) {
    job();
    return;
  }
  std::promise<void> done;
  run_on_ui([&] {
    job();
    done.set_value();
  });
  done.get_future().wait();
}

void HeadlessShell::drain() {
  if (on_ui_thread()) return;
  std::unique_lock lock(mutex_);
  cv_.wait(lock, [&] { return jobs_.empty() && running_ == 0; });
}

base::Status HeadlessShell::injected(const std::string& operation) const {
  auto it = failures_.find(operation);
  if (it == failures_.end()) return {};
  return base::fail(it->second);
}

void HeadlessShell::set_failure(const std::string& operation, std::optional<std::string> text) {
  std::lock_guard lock(mutex_);
  if (text) {
    failures_[operation] = *text;
  } else {
    failures_.erase(operation);
  }
}

void HeadlessShell::set_notification_permission(NotificationPermission permission) {
  std::lock_guard lock(mutex_);
  permission_ = permission;
}

base::Status HeadlessShell::with_window(const std::string& label,
                                        const std::function<void(WindowState&)>& f) {
  std::lock_guard lock(mutex_);
  auto it = windows_.find(label);
  if (it == windows_.end()) return no_window(label);
  f(it->second);
  return {};
}

bool HeadlessShell::has_window(const std::string& label) const {
  std::lock_guard lock(mutex_);
  return windows_.contains(label);
}
base::Status HeadlessShell::window_show(const std::string& label) {
  return with_window(label, [](WindowState& w) { w.visible = true; });
}
base::Status HeadlessShell::window_hide(const std::string& label) {
  return with_window(label, [](WindowState& w) {
    w.visible = false;
    w.focused = false;
  });
}
base::Status HeadlessShell::window_unminimize(const std::string& label) {
  return with_window(label, [](WindowState& w) { w.minimized = false; });
}
base::Status HeadlessShell::window_minimize(const std::string& label) {
  return with_window(label, [](WindowState& w) { w.minimized = true; });
}
base::Status HeadlessShell::window_maximize(const std::string& label) {
  return with_window(label, [](WindowState& w) { w.maximized = true; });
}
base::Status HeadlessShell::window_unmaximize(const std::string& label) {
  return with_window(label, [](WindowState& w) { w.maximized = false; });
}
base::Result<bool> HeadlessShell::window_is_maximized(const std::string& label) {
  bool v = false;
  TRY_STATUS(with_window(label, [&](WindowState& w) { v = w.maximized; }));
  return v;
}
base::Result<bool> HeadlessShell::window_is_visible(const std::string& label) {
  bool v = false;
  TRY_STATUS(with_window(label, [&](WindowState& w) { v = w.visible; }));
  return v;
}
base::Status HeadlessShell::window_focus(const std::string& label) {
  return with_window(label, [](WindowState& w) { w.focused = true; });
}
base::Status HeadlessShell::window_center(const std::string& label) {
  return with_window(label, [](WindowState& w) { ++w.centered; });
}
base::Status HeadlessShell::window_set_title(const std::string& label, const std::string& title) {
  {
    std::lock_guard lock(mutex_);
    TRY_STATUS(injected("window_set_title"));
  }
  return with_window(label, [&](WindowState& w) { w.title = title; });
}

std::vector<std::string> HeadlessShell::window_labels() const {
  std::lock_guard lock(mutex_);
  std::vector<std::string> labels;
  for (const auto& [label, state] : windows_) labels.push_back(label);
  return labels;
}

base::Status HeadlessShell::window_clear_browsing_data(const std::string& label) {
  {
    std::lock_guard lock(mutex_);
    TRY_STATUS(injected("window_clear_browsing_data"));
  }
  return with_window(label, [](WindowState& w) { ++w.cleared; });
}

base::Status HeadlessShell::window_create(const NewWindow& window) {
  {
    std::lock_guard lock(mutex_);
    if (windows_.contains(window.label)) {
      return base::fail(fmt::format("a window with label `{}` already exists", window.label));
    }
  }
  if (window.label.empty()) return base::fail("a window needs a label");
  TRY_STATUS(app_page_uri(window.url));
  WindowState state;
  state.visible = window.visible;
  state.decorated = window.decorations;
  state.title = window.title;
  state.width = window.width;
  state.height = window.height;
  if (window.position) std::tie(state.x, state.y) = *window.position;
  state.created = window;
  std::lock_guard lock(mutex_);
  windows_.emplace(window.label, std::move(state));
  return {};
}
base::Status HeadlessShell::window_set_size(const std::string& label, int width, int height) {
  return with_window(label, [&](WindowState& w) {
    w.width = width;
    w.height = height;
  });
}
base::Status HeadlessShell::window_set_position(const std::string& label, int x, int y) {
  return with_window(label, [&](WindowState& w) {
    w.x = x;
    w.y = y;
  });
}
base::Status HeadlessShell::window_set_fullscreen(const std::string& label, bool fullscreen) {
  return with_window(label, [&](WindowState& w) { w.fullscreen = fullscreen; });
}
base::Status HeadlessShell::window_set_decorations(const std::string& label, bool decorations) {
  return with_window(label, [&](WindowState& w) { w.decorated = decorations; });
}
base::Status HeadlessShell::window_start_dragging(const std::string& label) {
  return with_window(label, [](WindowState&) {});
}
base::Status HeadlessShell::window_close(const std::string& label) {
  TRY_STATUS(with_window(label, [](WindowState&) {}));
  fire_window_event(label, WindowEvent::kCloseRequested);
  return {};
}
base::Result<WindowFacts> HeadlessShell::window_facts(const std::string& label) {
  WindowFacts facts;
  TRY_STATUS(with_window(label, [&](WindowState& w) {
    facts.title = w.title;
    facts.visible = w.visible;
    facts.maximized = w.maximized;
    facts.minimized = w.minimized;
    facts.fullscreen = w.fullscreen;
    facts.focused = w.focused;
    facts.decorated = w.decorated;
    facts.x = w.x;
    facts.y = w.y;
    facts.width = w.width;
    facts.height = w.height;
  }));
  return facts;
}
base::Result<std::optional<Monitor>> HeadlessShell::window_monitor(const std::string& label) {
  int x = 0, y = 0;
  TRY_STATUS(with_window(label, [&](WindowState& w) {
    x = w.x;
    y = w.y;
  }));
  std::lock_guard lock(mutex_);
  for (const auto& monitor : monitors_) {
    if (x >= monitor.x && x < monitor.x + monitor.width && y >= monitor.y && y < monitor.y + monitor.height) {
      return std::optional<Monitor>{monitor};
    }
  }
  if (monitors_.empty()) return std::optional<Monitor>{};
  return std::optional<Monitor>{monitors_.front()};
}
std::optional<Monitor> HeadlessShell::primary_monitor() {
  std::lock_guard lock(mutex_);
  if (monitors_.empty()) return std::nullopt;
  return monitors_.front();
}
std::vector<Monitor> HeadlessShell::monitors() {
  std::lock_guard lock(mutex_);
  return monitors_;
}
void HeadlessShell::set_monitors(std::vector<Monitor> monitors) {
  std::lock_guard lock(mutex_);
  monitors_ = std::move(monitors);
}
std::pair<int, int> HeadlessShell::cursor_position() { return {0, 0}; }

void HeadlessShell::record(Emitted emitted) {
  std::function<void(const Emitted&)> observer;
  {
    std::lock_guard lock(mutex_);
    emitted_.push_back(emitted);
    observer = emitted_observer_;
  }
  // Outside the lock: the observer may call back into the shell.
  if (observer) observer(emitted);
}
void HeadlessShell::on_emitted(std::function<void(const Emitted&)> observer) {
  std::lock_guard lock(mutex_);
  emitted_observer_ = std::move(observer);
}
base::Status HeadlessShell::emit(const std::string& event, const nlohmann::json& payload) {
  record({"", event, payload});
  return {};
}
base::Status HeadlessShell::emit_to(const std::string& label, const std::string& event,
                                    const nlohmann::json& payload) {
  if (!has_window(label)) return no_window(label);
  record({label, event, payload});
  return {};
}

base::Result<nlohmann::json> HeadlessShell::shell_command(const std::string& caller, const std::string& grant,
                                                          const nlohmann::json& args) {
  return route_page_command(*this, *this, app_, caller, grant, args);
}

void HeadlessShell::page_command(const std::vector<ui::description::PermissionSet>& permissions,
                                 const std::string& caller, const std::string& grant, nlohmann::json args,
                                 CommandReply reply) {
  serve_shell_command(permissions, command_groups(), *this, *this, app_, caller, grant, std::move(args),
                      std::move(reply));
}

base::Status HeadlessShell::tray_create(const std::vector<MenuEntry>& menu, const TrayIcon& icon,
                                        const std::string& tooltip) {
  std::lock_guard lock(mutex_);
  TRY_STATUS(injected("tray_create"));
  if (tray_created_) return base::fail("the tray exists already");
  if (icon.rgba.size() != static_cast<std::size_t>(icon.width) * icon.height * 4) {
    return base::fail("tray icon size does not match its pixels");
  }
  std::map<std::string, MenuEntry> items;
  collect_items(menu, items);
  tray_created_ = true;
  tray_menu_ = menu;
  menu_items_ = std::move(items);
  tray_icon_ = icon;
  tray_tooltip_ = tooltip;
  return {};
}
base::Status HeadlessShell::menu_set_text(const std::string& id, const std::string& text) {
  std::lock_guard lock(mutex_);
  TRY_STATUS(injected("menu_set_text"));
  auto it = menu_items_.find(id);
  if (it == menu_items_.end()) return base::fail(fmt::format("menu item `{}` not found", id));
  it->second.text = text;
  return {};
}
base::Status HeadlessShell::menu_set_checked(const std::string& id, bool checked) {
  std::lock_guard lock(mutex_);
  TRY_STATUS(injected("menu_set_checked"));
  auto it = menu_items_.find(id);
  if (it == menu_items_.end()) return base::fail(fmt::format("menu item `{}` not found", id));
  it->second.checked = checked;
  return {};
}
base::Status HeadlessShell::menu_set_enabled(const std::string& id, bool enabled) {
  std::lock_guard lock(mutex_);
  TRY_STATUS(injected("menu_set_enabled"));
  auto it = menu_items_.find(id);
  if (it == menu_items_.end()) return base::fail(fmt::format("menu item `{}` not found", id));
  it->second.enabled = enabled;
  return {};
}
base::Status HeadlessShell::tray_set_icon(const TrayIcon& icon) {
  std::lock_guard lock(mutex_);
  TRY_STATUS(injected("tray_set_icon"));
  if (!tray_created_) return base::fail("the tray does not exist");
  if (icon.rgba.size() != static_cast<std::size_t>(icon.width) * icon.height * 4) {
    return base::fail("tray icon size does not match its pixels");
  }
  tray_icon_ = icon;
  return {};
}
base::Status HeadlessShell::tray_set_tooltip(const std::string& tooltip) {
  std::lock_guard lock(mutex_);
  TRY_STATUS(injected("tray_set_tooltip"));
  if (!tray_created_) return base::fail("the tray does not exist");
  tray_tooltip_ = tooltip;
  return {};
}
void HeadlessShell::on_menu(std::function<void(const std::string& id)> handler) {
  std::lock_guard lock(mutex_);
  menu_handler_ = std::move(handler);
}

NotificationPermission HeadlessShell::notification_permission() {
  std::lock_guard lock(mutex_);
  return permission_;
}
base::Status HeadlessShell::notify(const std::string& title, const std::string& body) {
  std::lock_guard lock(mutex_);
  TRY_STATUS(injected("notify"));
  notifications_.push_back(title + "\n" + body);
  return {};
}
NotificationPermission HeadlessShell::request_notification_permission() { return notification_permission(); }
base::Status HeadlessShell::notify_for_window(const std::string& title, const std::string& body,
                                              const std::string& label, const nlohmann::json& extra) {
  std::lock_guard lock(mutex_);
  TRY_STATUS(injected("notify"));
  notifications_.push_back(title + "\n" + body);
  notification_clicks_.emplace_back(label, extra);
  return {};
}
std::vector<std::pair<std::string, nlohmann::json>> HeadlessShell::notification_clicks() const {
  std::lock_guard lock(mutex_);
  return notification_clicks_;
}
base::Status HeadlessShell::clipboard_write_text(const std::string& text) {
  std::lock_guard lock(mutex_);
  TRY_STATUS(injected("clipboard_write_text"));
  clipboard_ = text;
  return {};
}
void HeadlessShell::use_autostart_store(AutostartStore store) {
  if (!store.read || !store.write) throw std::logic_error("the autostart store needs both functions");
  std::lock_guard lock(mutex_);
  autostart_store_ = std::move(store);
}
base::Result<bool> HeadlessShell::autostart_is_enabled() {
  std::lock_guard lock(mutex_);
  TRY_STATUS(injected("autostart_is_enabled"));
  if (autostart_store_) return autostart_store_->read();
  return autostart_;
}
base::Status HeadlessShell::autostart_enable() {
  std::lock_guard lock(mutex_);
  if (autostart_store_) return autostart_store_->write(true);
  autostart_ = true;
  return {};
}
base::Status HeadlessShell::autostart_disable() {
  std::lock_guard lock(mutex_);
  if (autostart_store_) return autostart_store_->write(false);
  autostart_ = false;
  return {};
}
base::Result<std::vector<std::string>> HeadlessShell::dialog_open(const DialogOptions& options) {
  OpenDialogAnswer answer;
  {
    std::lock_guard lock(mutex_);
    answer = open_dialog_answer_;
  }
  if (!answer) return std::vector<std::string>{};  // nobody to choose: cancelled
  return answer(options);
}
base::Result<std::optional<std::string>> HeadlessShell::dialog_save(const DialogOptions& options) {
  SaveDialogAnswer answer;
  {
    std::lock_guard lock(mutex_);
    answer = save_dialog_answer_;
  }
  if (!answer) return std::optional<std::string>{};
  return answer(options);
}

void HeadlessShell::answer_open_dialogs(OpenDialogAnswer answer) {
  std::lock_guard lock(mutex_);
  open_dialog_answer_ = std::move(answer);
}
void HeadlessShell::answer_save_dialogs(SaveDialogAnswer answer) {
  std::lock_guard lock(mutex_);
  save_dialog_answer_ = std::move(answer);
}

void HeadlessShell::on_window_event(
    std::function<bool(const std::string& label, WindowEvent event)> hook) {
  std::lock_guard lock(mutex_);
  window_hook_ = std::move(hook);
}
void HeadlessShell::on_run_event(std::function<bool(RunEvent event, std::optional<int> exit_code)> hook) {
  std::lock_guard lock(mutex_);
  run_hook_ = std::move(hook);
}

void HeadlessShell::clean_up_before_exit() {
  std::lock_guard lock(mutex_);
  cleaned_up_ = true;
}

bool HeadlessShell::cleaned_up_before_exit() const {
  std::lock_guard lock(mutex_);
  return cleaned_up_;
}

void HeadlessShell::request_exit(int code) {
  run_on_ui([this, code] {
    if (fire_run_event(RunEvent::kExitRequested, code)) return;
    fire_run_event(RunEvent::kExit, std::nullopt);
    std::lock_guard lock(mutex_);
    exit_code_ = code;
    cv_.notify_all();
  });
}

bool HeadlessShell::fire_window_event(const std::string& label, WindowEvent event) {
  bool prevented = false;
  run_and_wait([&] {
    std::function<bool(const std::string&, WindowEvent)> hook;
    {
      std::lock_guard lock(mutex_);
      hook = window_hook_;
    }
    prevented = hook ? hook(label, event) : false;
    if (event == WindowEvent::kCloseRequested && !prevented) {
      {
        std::lock_guard lock(mutex_);
        windows_.erase(label);
      }
      command_groups().release_window(label);
      record({"", kWindowDestroyedEvent, {{"label", label}}});
    }
  });
  return prevented;
}

bool HeadlessShell::fire_run_event(RunEvent event, std::optional<int> exit_code) {
  bool prevented = false;
  run_and_wait([&] {
    std::function<bool(RunEvent, std::optional<int>)> hook;
    {
      std::lock_guard lock(mutex_);
      hook = run_hook_;
    }
    prevented = hook ? hook(event, exit_code) : false;
  });
  return prevented;
}

void HeadlessShell::choose_menu(const std::string& id) {
  run_and_wait([&] {
    std::function<void(const std::string&)> handler;
    {
      std::lock_guard lock(mutex_);
      handler = menu_handler_;
    }
    if (handler) handler(id);
  });
}

std::optional<HeadlessShell::WindowState> HeadlessShell::window(const std::string& label) const {
  std::lock_guard lock(mutex_);
  auto it = windows_.find(label);
  if (it == windows_.end()) return std::nullopt;
  return it->second;
}
std::vector<HeadlessShell::Emitted> HeadlessShell::emitted() const {
  std::lock_guard lock(mutex_);
  return emitted_;
}
std::vector<std::string> HeadlessShell::notifications() const {
  std::lock_guard lock(mutex_);
  return notifications_;
}
std::string HeadlessShell::clipboard() const {
  std::lock_guard lock(mutex_);
  return clipboard_;
}
std::optional<MenuEntry> HeadlessShell::menu_item(const std::string& id) const {
  std::lock_guard lock(mutex_);
  auto it = menu_items_.find(id);
  if (it == menu_items_.end()) return std::nullopt;
  return it->second;
}
std::vector<MenuEntry> HeadlessShell::tray_menu() const {
  std::lock_guard lock(mutex_);
  return tray_menu_;
}
std::optional<std::string> HeadlessShell::tray_tooltip() const {
  std::lock_guard lock(mutex_);
  if (!tray_created_) return std::nullopt;
  return tray_tooltip_;
}
std::optional<TrayIcon> HeadlessShell::tray_icon() const {
  std::lock_guard lock(mutex_);
  if (!tray_created_) return std::nullopt;
  return tray_icon_;
}

std::optional<int> HeadlessShell::exit_code() const {
  std::lock_guard lock(mutex_);
  return exit_code_;
}
std::optional<int> HeadlessShell::wait_for_exit(std::chrono::milliseconds timeout) const {
  std::unique_lock lock(mutex_);
  cv_.wait_for(lock, timeout, [&] { return exit_code_.has_value(); });
  return exit_code_;
}

}  // namespace platform::shell
