#include "engine/app_services.h"

#include <mutex>

#include "engine/constants.h"
#include "engine/engine_state.h"
#include "engine/kernel_log.h"

namespace engine {

base::Task<base::Status> EngineAppServices::shutdown_engine() {
  co_return co_await engine::shutdown_engine(runtime_, gate_, stop_);
}

void EngineAppServices::stop_local_kernel_child() {
  std::lock_guard lock(stop_.engine.local_kernel_lock);
  if (!stop_.engine.local_kernel) return;
  stop_kernel_child(*stop_.engine.local_kernel);
  stop_.engine.local_kernel.reset();
}

base::Task<void> EngineAppServices::prefill_service_status() {
  if (prefill_) co_await prefill_();
}

void EngineAppServices::register_kernel_log(const std::filesystem::path& runtime_log) {
  engine::register_kernel_log(runtime_log);
}

base::Result<std::optional<std::string>> EngineKernelStatus::local_kernel_state() {
  std::lock_guard lock(engine_.local_kernel_lock);
  if (!engine_.local_kernel) return std::optional<std::string>();
  if (engine::kernel_child_running(engine_.local_kernel->child)) return std::optional<std::string>(kEngineName);
  // A kernel that ended by itself is reaped here and never restarted.
  stop_kernel_child(*engine_.local_kernel);
  engine_.local_kernel.reset();
  return std::optional<std::string>();
}

bool EngineKernelStatus::service_session_active() { return current_service_session(service_).has_value(); }

bool EngineKernelStatus::kernel_child_running(KernelChild& child) { return engine::kernel_child_running(child.child); }

}  // namespace engine
