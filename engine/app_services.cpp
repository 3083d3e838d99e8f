/*
 * Thin adapters that forward start-up, exit and status calls to the engine's free functions and to
 * hooks given at construction. They hold the runtimes and the gate by reference, so those must
 * outlive them, while the stop environment and the hooks are moved in and owned.
 */
#include "engine/app_services.h"

#include <mutex>

#include "base/hooks.h"
#include "engine/engine_state.h"
#include "engine/kernel_log.h"

namespace engine {

base::Task<base::Status> EngineAppServices::shutdown_engine() {
  // The qualified name reaches the free function; unqualified, lookup would stop at this member,
  // which takes no arguments.
  co_return co_await engine::shutdown_engine(runtime_, gate_, stop_);
}

void EngineAppServices::stop_local_kernel_child() {
  // Held across both the stop and the reset, so another holder of this lock never finds a child
  // that is stopped but still recorded. A second call finds the slot empty and returns.
  std::lock_guard lock(stop_.engine.local_kernel_lock);
  if (!stop_.engine.local_kernel) return;
  stop_kernel_child(*stop_.engine.local_kernel);
  stop_.engine.local_kernel.reset();
}

EngineAppServices::EngineAppServices(base::Runtime& runtime, ConnectionGate& gate, EngineStopEnv stop,
                                     std::function<base::Task<void>()> prefill)
    : runtime_(runtime), gate_(gate), stop_(std::move(stop)), prefill_(std::move(prefill)) {
  // Checks the member, since the parameter has already been moved from.
  base::require_hook(prefill_, "prefill_service_status");
}

base::Task<void> EngineAppServices::prefill_service_status() { co_await prefill_(); }

void EngineAppServices::register_kernel_log(const std::filesystem::path& runtime_log) {
  engine::register_kernel_log(runtime_log);
}

base::Result<std::optional<std::string>> EngineKernelStatus::local_kernel_state() {
  // The engine's own look reaps a kernel that ended by itself; nothing restarts it.
  auto state = TRY(engine::local_kernel_state(engine_));
  // An empty optional means no kernel is running; a failed look leaves through TRY as an error
  // instead.
  if (!state.running) return std::optional<std::string>();
  return state.engine;
}

EngineKernelStatus::EngineKernelStatus(engine::Runtime& engine, tun_service::Runtime& service,
                                       std::function<bool()> hosted_kernel_running)
    : engine_(engine), service_(service), hosted_kernel_running_(std::move(hosted_kernel_running)) {
  base::require_hook(hosted_kernel_running_, "hosted_kernel_running");
}

bool EngineKernelStatus::service_session_active() {
  // Without a session there is nothing to ask the service about.
  if (!current_service_session(service_)) return false;
  return hosted_kernel_running_();
}

bool EngineKernelStatus::kernel_child_running(KernelChild& child) { return engine::kernel_child_running(child.child); }

}  // namespace engine
