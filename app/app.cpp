#include "app/app.h"

#include <cstdio>
#include <cstdlib>
#include <iostream>

#include <fmt/format.h>

#include "app/command_registry.h"
#include "app/constants.h"
#include "app/exit.h"
#include "app/main_window.h"
#include "app/startup.h"
#include "app/state_objects.h"
#include "platform/paths.h"
#include "platform/threads.h"

namespace app {

namespace {

void default_fatal(const std::string& text) {
  std::fprintf(stderr, "%s\n", text.c_str());
  std::fflush(stderr);
  // Background threads may still run; no static destructors under their feet.
  std::_Exit(1);
}


}  // namespace

Application::Application(platform::shell::Shell& shell, Services services, AppOptions options)
    : options_(std::move(options)),
      runtime_(options_.runtime),
      ctx_{shell, runtime_, state_, options_.log ? *options_.log : engine::connection_log(), services,
           options_.err ? *options_.err : std::cerr},
      dispatcher_(shell, runtime_) {
  if (!options_.fatal) options_.fatal = default_fatal;
}

base::Result<Application::Built> Application::build(platform::shell::Shell& shell, Services services,
                                                    AppOptions options) {
  std::unique_ptr<Application> app(new Application(shell, services, std::move(options)));
  auto& ctx = app->ctx_;

  // 1. Single instance: a later instance brings the first one's window forward and ends.
  std::filesystem::path instance_dir;
  if (app->options_.instance_dir) {
    instance_dir = *app->options_.instance_dir;
  } else {
    instance_dir = TRY(services.paths.runtime_dir());
  }
  auto claim = TRY(claim_single_instance(instance_dir, app->options_.instance_name,
                                         [&shell] { show_main_window(shell); }, app->options_.handover_limit));
  if (std::holds_alternative<HandedOver>(claim)) return Built{nullptr, true};
  app->instance_ = std::move(std::get<std::unique_ptr<InstanceListener>>(claim));

  // 2-5. State objects and the hooks.
  app->register_state_objects();
  Application* self = app.get();
  shell.on_window_event([self](const std::string& label, platform::shell::WindowEvent event) {
    return on_window_event(self->ctx_, label, event);
  });

  // 6. The dispatcher answers from the first page load on.
  app->register_builtin_commands();

  // 7. The application description, on a thread with a large stack.
  if (app->options_.describe) {
    bool started = platform::run_on_large_stack(kDescriptionThreadStackBytes,
                                      [&] { app->description_ = app->options_.describe(); });
    if (!started) {
      app->options_.fatal("unable to create thread with 8MiB stack");
      return base::fail("unable to create thread with 8MiB stack");
    }
  }

  // 9. The run-event hook; setup runs on the first ready event.
  shell.on_run_event([self](platform::shell::RunEvent event, std::optional<int> exit_code) {
    return self->handle_run_event(event, exit_code);
  });
  (void)ctx;
  return Built{std::move(app), false};
}

void Application::register_state_objects() {
  state_.emplace<Lifecycle>();
  state_.emplace<AdvancedGate>();
  state_.emplace<Updates>();
  state_.emplace<Session>();
  state_.emplace<ConnectionGate>();
  state_.emplace<Startup>();
  state_.emplace<tun_service::Runtime>();
  state_.emplace<engine::Runtime>();
  state_.emplace<Telemetry>();
  state_.emplace<ProxyRuntime>();
  state_.emplace<proxy_guard::Runtime>();
  state_.emplace<ProbeRuntime>();
}

void Application::register_builtin_commands() {
  engine::ConnectionLog& log = ctx_.log;
  CommandRegistry<Registrar::kApplication> commands(dispatcher_);
  commands.sync<"client_connection_event">([&log](const auto& call) -> CommandResult {
    TRY_STATUS(log.client_connection_event(call.text("mode"), call.text("event"),
                                           call.optional_u64("elapsedMs"), call.u64("timestampMs")));
    return nlohmann::json(nullptr);
  });
}

bool Application::handle_run_event(platform::shell::RunEvent event, std::optional<int> exit_code) {
  if (event == platform::shell::RunEvent::kReady) {
    if (setup_done_) return false;
    setup_done_ = true;
    if (auto ready = setup_app(ctx_, threads_); !ready) {
      options_.fatal(fmt::format("error while running the setup hook: {}", ready.error().text));
    }
    return false;
  }
  return on_run_event(ctx_, event, exit_code);
}

void Application::dispatch(std::string name, nlohmann::json args, ReplyFn reply, std::string window) {
  dispatcher_.dispatch(std::move(name), std::move(args), std::move(reply), std::move(window));
}

void Application::clean_up_before_exit() {
  ctx_.shell.clean_up_before_exit();
  std::lock_guard lock(instance_lock_);
  if (instance_) instance_->remove_socket_file();
}

Application::~Application() {
  ctx_.shell.on_run_event(nullptr);
  ctx_.shell.on_window_event(nullptr);
  ctx_.shell.on_menu(nullptr);
  if (auto* lifecycle = state_.try_get<Lifecycle>()) lifecycle->exiting.store(true);
  {
    std::lock_guard lock(instance_lock_);
    instance_.reset();
  }
  for (auto& t : threads_) t.request_stop();
  for (auto& t : threads_) {
    if (t.joinable()) t.join();
  }
  runtime_.shutdown();
}

}  // namespace app
