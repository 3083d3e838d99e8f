#include "platform/shell/gtk_shell_impl.h"

#include <libnotify/notify.h>

#include <memory>
#include <utility>

#include "platform/shell/bridge.h"

namespace platform::shell {

std::string gerror_text(GError* error, std::string_view fallback) {
  std::string text = error != nullptr && error->message != nullptr ? error->message : std::string(fallback);
  if (error != nullptr) g_error_free(error);
  return text;
}

namespace {

gboolean run_job(gpointer data) {
  (*static_cast<std::function<void()>*>(data))();
  return G_SOURCE_REMOVE;
}

void free_job(gpointer data) { delete static_cast<std::function<void()>*>(data); }

}  // namespace

void post(std::function<void()> job) {
  g_main_context_invoke_full(nullptr, G_PRIORITY_DEFAULT, run_job,
                             new std::function<void()>(std::move(job)), free_job);
}

namespace {

gboolean on_ready(gpointer data) {
  auto* impl = static_cast<GtkShell::Impl*>(data);
  if (auto hook = impl->run_hook) hook(RunEvent::kReady, std::nullopt);
  return G_SOURCE_REMOVE;
}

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

}  // namespace

void GtkShell::Impl::window_destroyed(ShellWindow* w) {
  const std::string label = w->label;
  auto node = windows.extract(label);  // keeps `w` alive until the end of this function
  release_event_wait(*w);
  {
    std::lock_guard lock(labels_mutex);
    labels.erase(label);
  }
  if (auto hook = window_hook) hook(label, WindowEvent::kDestroyed);
  owner->command_groups().release_window(label);
  for (auto& [other, remaining] : windows) deliver(*remaining, kWindowDestroyedEvent, {{"label", label}});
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

// ---------------------------------------------------------------------------------------------

GtkShell::GtkShell(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) { impl_->owner = this; }

GtkShell::~GtkShell() {
  impl_->ended = true;
  for (auto& [label, w] : impl_->windows) {
    g_signal_handlers_disconnect_by_data(w->window, w.get());
    g_signal_handlers_disconnect_by_data(w->view, w.get());
    impl_->release_event_wait(*w);
    gtk_widget_destroy(w->window);
  }
  impl_->windows.clear();
  if (impl_->tray_watch != 0) g_bus_unwatch_name(impl_->tray_watch);
  impl_->indicator.reset();
  if (impl_->tray_menu != nullptr) g_object_unref(impl_->tray_menu);
  g_object_unref(impl_->menu_accels);
  clean_up_before_exit();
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

void on_rules_saved(GObject* store, GAsyncResult* result, gpointer data) {
  std::unique_ptr<std::shared_ptr<WindowRulesCompile>> held(static_cast<std::shared_ptr<WindowRulesCompile>*>(data));
  WindowRulesCompile& compile = **held;
  GError* error = nullptr;
  compile.filter =
      webkit_user_content_filter_store_save_finish(WEBKIT_USER_CONTENT_FILTER_STORE(store), result, &error);
  if (compile.filter == nullptr) compile.error = gerror_text(error, "cannot compile the window rules");
  compile.done = true;
}

// Starts compiling the rules into the cache directory; WebKit reports them on the main context.
std::shared_ptr<WindowRulesCompile> start_window_rules(const fs::path& store_dir) {
  auto compile = std::make_shared<WindowRulesCompile>();
  WebKitUserContentFilterStore* store = webkit_user_content_filter_store_new(store_dir.c_str());
  GBytes* source = g_bytes_new_static(kWindowContentRules.data(), kWindowContentRules.size());
  webkit_user_content_filter_store_save(store, "corvane-window-rules", source, nullptr, on_rules_saved,
                                        new std::shared_ptr<WindowRulesCompile>(compile));
  g_bytes_unref(source);
  g_object_unref(store);
  return compile;
}

// When the web process lets go of what it can. WebKit's own defaults measure the process against
// the whole machine's memory, so on a desktop they never act, and a page that has been shown keeps
// everything it ever decoded, compiled and drew for as long as the program sits in the tray. With
// these, the process checks its own memory every half minute: above 64 MiB it drops the caches it
// can rebuild and gives its freed pages back to the system, which costs next to nothing; above
// 128 MiB it also collects its garbage and drops compiled code, which costs a collection and
// compiling the page's scripts again. The connected home page is above the upper line while its
// drawings run and falls to about 105 MiB once the window is hidden and one collection has run, so
// a program in the tray pays only the cheap release. (A bare window with the client's sign-in
// page holds about 70 MiB.) The process is never killed for its size.
constexpr guint kWebMemoryLimitMib = 256;
constexpr double kWebMemoryConservative = 0.25;  // caches, above 64 MiB
constexpr double kWebMemoryStrict = 0.5;         // garbage and compiled code too, above 128 MiB
constexpr double kWebMemoryPollSeconds = 30;

WebKitMemoryPressureSettings* web_memory_pressure() {
  WebKitMemoryPressureSettings* settings = webkit_memory_pressure_settings_new();
  webkit_memory_pressure_settings_set_memory_limit(settings, kWebMemoryLimitMib);
  webkit_memory_pressure_settings_set_strict_threshold(settings, kWebMemoryStrict);
  webkit_memory_pressure_settings_set_conservative_threshold(settings, kWebMemoryConservative);
  webkit_memory_pressure_settings_set_kill_threshold(settings, 0);
  webkit_memory_pressure_settings_set_poll_interval(settings, kWebMemoryPollSeconds);
  return settings;
}

}  // namespace

base::Result<std::unique_ptr<GtkShell>> GtkShell::create(
    const ui::description::AppDescription& description, GtkShellOptions options,
    CommandHandler handler, LinkOpener open_link) {
  if (!options.automation) {
    for (const char* name : kInspectorSettings) g_unsetenv(name);
  }
  // Before anything starts a thread that could read the environment meanwhile.
  const bool software_rendering = renders_in_software();
  if (software_rendering) prepare_software_rendering();
  if (!gtk_init_check(nullptr, nullptr)) return base::fail("cannot open the display");
  if (options.runtime_dir.empty()) options.runtime_dir = options.cache_dir / "tray";
  if (options.autostart_dir.empty()) options.autostart_dir = Autostart::default_dir();
  if (options.executable.empty()) {
    std::error_code ec;
    options.executable = fs::read_symlink("/proc/self/exe", ec).string();
  }
  auto impl = std::make_unique<Impl>(description, std::move(options), std::move(handler), std::move(open_link));
  report_first_answer_from_environment();
  impl->software_rendering = software_rendering;
  impl->rules_compile = start_window_rules(impl->options.cache_dir / "webview" / "rules");
  impl->autostart = std::make_unique<Autostart>(impl->options.autostart_dir,
                                                description.identity.identifier,
                                                impl->options.executable,
                                                description.identity.product_name);

  const fs::path data = impl->options.data_dir / "webview";
  const fs::path cache = impl->options.cache_dir / "webview";
  WebKitWebsiteDataManager* manager = webkit_website_data_manager_new(
      "base-data-directory", data.c_str(), "base-cache-directory", cache.c_str(), nullptr);
  WebKitMemoryPressureSettings* pressure = web_memory_pressure();
  impl->context = WEBKIT_WEB_CONTEXT(g_object_new(WEBKIT_TYPE_WEB_CONTEXT, "website-data-manager", manager,
                                                  "memory-pressure-settings", pressure, nullptr));
  webkit_memory_pressure_settings_free(pressure);
  g_object_unref(manager);
  // The windows show the application's own pages, loaded once from the program itself: there is
  // nothing to go back to and nothing worth keeping decoded or on disk for a next visit.
  webkit_web_context_set_cache_model(impl->context, WEBKIT_CACHE_MODEL_DOCUMENT_VIEWER);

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

base::Status GtkShell::allow_certificate_for_host(const std::string& pem_file, const std::string& host) {
  GError* error = nullptr;
  GTlsCertificate* cert = g_tls_certificate_new_from_file(pem_file.c_str(), &error);
  if (cert == nullptr) return base::fail(gerror_text(error, "certificate unreadable"));
  webkit_web_context_allow_tls_certificate_for_host(impl_->context, cert, host.c_str());
  g_object_unref(cert);
  return {};
}

base::Status GtkShell::Impl::await_window_rules() {
  if (window_rules != nullptr) return {};
  if (!rules_compile) return base::fail("the window rules were never compiled");
  while (!rules_compile->done) g_main_context_iteration(nullptr, TRUE);
  if (rules_compile->filter == nullptr) return base::fail(rules_compile->error);
  window_rules = std::exchange(rules_compile->filter, nullptr);
  return {};
}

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

void GtkShell::on_run_event(std::function<bool(RunEvent, std::optional<int>)> hook) {
  impl_->run_hook = std::move(hook);
}

void GtkShell::clean_up_before_exit() {
  std::lock_guard lock(impl_->icon_file_lock);
  impl_->icon_files_released = true;
  std::error_code ec;
  if (!impl_->icon_file.empty()) fs::remove(impl_->icon_file, ec);
  impl_->icon_file.clear();
}

void GtkShell::request_exit(int code) {
  run_on_ui([this, code] {
    const bool prevent = impl_->run_hook && impl_->run_hook(RunEvent::kExitRequested, code);
    if (!prevent) impl_->exit_with(code);
  });
}

}  // namespace platform::shell
