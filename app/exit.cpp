#include "app/exit.h"

#include <fmt/format.h>

#include "app/constants.h"
#include "app/main_window.h"
#include "app/state_objects.h"

namespace app {

namespace {

constexpr const char* kNotCompletedText = "engine stop did not complete";

void report_to_front_end(AppContext& ctx, const std::string& text) {
  show_main_window(ctx.shell);
  (void)ctx.shell.emit(kNetworkRecoveryErrorEvent, text);
}

void announce_user_stop(AppContext& ctx) { (void)ctx.shell.emit(kUserStopEvent, nlohmann::json()); }

void stop_proxy_guard_for_good(AppContext& ctx) {
  auto shared = ctx.state.get<proxy_guard::Runtime>().shared;
  {
    std::lock_guard lock(shared->guard_state_lock);
    auto& s = shared->guard_state;
    s.generation += 1;
    s.enabled = false;
    s.stopped = true;
    s.check_requested = false;
  }
  shared->wake.notify_one();
}

void stop_latency_probes(AppContext& ctx) {
  auto& probes = ctx.state.get<ProbeRuntime>();
  probes.shut_down.store(true);
  ctx.services.lines.stop_current_latency_batch();
  probes.generation.fetch_add(1);
}

}  // namespace

base::Task<void> quit_app(AppContext& ctx) {
  auto& lifecycle = ctx.state.get<Lifecycle>();
  if (lifecycle.exiting.exchange(true)) co_return;
  announce_user_stop(ctx);
  auto stopped = co_await ctx.services.engine.shutdown_engine();
  if (stopped) {
    ctx.shell.request_exit(0);
    co_return;
  }
  lifecycle.exiting.store(false);
  report_to_front_end(ctx, fmt::format("退出清理未完成：{}", stopped.error().text));
}

base::Task<void> disconnect_from_tray(AppContext& ctx) {
  announce_user_stop(ctx);
  auto stopped = co_await ctx.services.engine.shutdown_engine();
  if (!stopped) report_to_front_end(ctx, stopped.error().text);
}

void start_quit_app(AppContext& ctx) { ctx.runtime.spawn(quit_app(ctx)); }
void start_disconnect_from_tray(AppContext& ctx) { ctx.runtime.spawn(disconnect_from_tray(ctx)); }

bool on_window_event(AppContext& ctx, const std::string& label, platform::shell::WindowEvent event) {
  if (event != platform::shell::WindowEvent::kCloseRequested || label != platform::shell::kMainWindow) {
    return false;
  }
  if (ctx.state.get<Lifecycle>().exiting.load()) return false;
  (void)ctx.shell.window_hide(label);
  return true;
}

bool on_run_event(AppContext& ctx, platform::shell::RunEvent event, std::optional<int> exit_code) {
  using platform::shell::RunEvent;
  auto& lifecycle = ctx.state.get<Lifecycle>();
  switch (event) {
    case RunEvent::kExitRequested: {
      // A request with a code is the program's own (the quit sequence asked for it).
      if (exit_code.has_value()) return false;
      if (!lifecycle.exiting.load()) {
        auto done = ctx.runtime.run_to_completion(quit_app(ctx));
        if (!done) ctx.err << fmt::format("退出清理未完成：{}\n", kNotCompletedText);
      }
      return true;
    }
    case RunEvent::kExit: {
      if (!lifecycle.exiting.exchange(true)) {
        auto stopped = ctx.runtime.run_to_completion(ctx.services.engine.shutdown_engine());
        std::optional<std::string> error;
        if (!stopped) error = kNotCompletedText;
        else if (!*stopped) error = stopped->error().text;
        if (error) ctx.err << fmt::format("退出时网络清理未完成：{}\n", *error);
      }
      stop_proxy_guard_for_good(ctx);
      stop_latency_probes(ctx);
      ctx.services.engine.stop_local_kernel_child();
      return false;
    }
    case RunEvent::kReady:
      return false;
  }
  return false;
}

}  // namespace app
