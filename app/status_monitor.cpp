/*
 * Polls the kernel's state and makes the proxy and the tray follow it. Each pass reads the state,
 * tries the proxy repair if nothing runs, and then refreshes the tray. Two remembered texts keep
 * this quiet: last_error_ holds back a repeated failure event and last_status_ a repeated tray
 * update. Both are plain strings without a lock, so passes must not overlap.
 */
#include "app/status_monitor.h"

#include <condition_variable>
#include <mutex>

#include <fmt/format.h>

#include "app/constants.h"
#include "app/state_objects.h"

namespace app {

std::string kernel_status_text(std::string_view language, bool active, std::string_view engine) {
  if (!active) return pick_language_text(language, tray_label::kEngineStopped);
  return fmt::format("{} \u00b7 {}", pick_language_text(language, tray_label::kEngineRunning), engine);
}

StatusMonitor::StatusMonitor(AppContext& ctx, TrayItems items, KernelStatusView& kernel,
                             SystemProxyRestore& proxy)
    : ctx_(ctx), items_(std::move(items)), kernel_(kernel), proxy_(proxy) {}

void StatusMonitor::run(std::chrono::milliseconds interval, const Sleep& sleep, std::stop_token stop) {
  auto& lifecycle = ctx_.state.get<Lifecycle>();
  auto ended = [&] { return lifecycle.exiting.load() || stop.stop_requested(); };
  if (ended()) return;
  for (;;) {
    pass();
    sleep(interval);
    if (ended()) return;
  }
}

void StatusMonitor::run(std::chrono::milliseconds interval, std::stop_token stop) {
  std::mutex lock;
  std::condition_variable_any wake;
  auto sleep = [&](std::chrono::milliseconds d) {
    std::unique_lock held(lock);
    // The predicate is constantly false, so a spurious wake-up goes back to waiting and only the
    // timeout or a stop request ends the sleep.
    wake.wait_for(held, stop, d, [] { return false; });
  };
  run(interval, sleep, stop);
}

void StatusMonitor::pass() {
  auto local = kernel_.local_kernel_state();
  // A failed look says nothing about the kernel, so the proxy, the tray and the remembered error
  // stay as they are.
  if (!local) return;
  const bool hosted = kernel_.service_session_active();
  const bool active = local->has_value() || hosted;

  if (!active) {
    if (auto result = recover()) {
      report(*result);
    } else {
      // An operation holds the gate: whatever failed before may be its doing, so a return of the
      // same failure afterwards is news again.
      last_error_.clear();
    }
  }

  std::string engine;
  if (hosted) {
    engine = kKernelId;
  } else if (local->has_value() && !(*local)->empty()) {
    // The first dereference opens the result, the second the optional name inside it.
    engine = **local;
  } else {
    engine = "unknown";
  }
  show_status(active, engine);
}

// The state read in pass() may be outdated by now, so both kinds of kernel are looked at again
// with the gate held. The engine lock stays held during the release as well. Finding a kernel
// counts as success, which makes report() forget the last failure.
std::optional<base::Status> StatusMonitor::recover() {
  auto permit = ctx_.state.get<ConnectionGate>().gate.try_acquire();
  if (!permit) return std::nullopt;
  if (kernel_.service_session_active()) return base::Status{};
  auto& engine = ctx_.state.get<engine::Runtime>();
  std::lock_guard lock(engine.local_kernel_lock);
  if (engine.local_kernel && kernel_.kernel_child_running(*engine.local_kernel)) return base::Status{};
  return proxy_.release_system_proxy();
}

void StatusMonitor::report(const base::Status& result) {
  if (result) {
    last_error_.clear();
    return;
  }
  const std::string& text = result.error().text;
  if (text == last_error_) return;
  (void)ctx_.shell.emit(kNetworkRecoveryErrorEvent, nlohmann::json(fmt::format("恢复系统代理失败：{}", text)));
  last_error_ = text;
}

void StatusMonitor::show_status(bool active, const std::string& engine) {
  auto* tray = ctx_.state.try_get<TrayState>();
  const std::string language = tray ? tray->ui_language() : std::string();
  std::string status = kernel_status_text(language, active, engine);
  // Comparing the finished text covers a change of language as well as one of state or engine
  // name.
  if (status == last_status_) return;
  (void)items_.status.set_text(status);
  (void)items_.stop.set_enabled(active);
  if (tray && tray->icon_created.load()) {
    (void)ctx_.shell.tray_set_tooltip(tray_tooltip(tray->app_name(), status));
  }
  last_status_ = std::move(status);
}

}  // namespace app
