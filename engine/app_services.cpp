#include "engine/app_services.h"

#include <mutex>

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

}  // namespace engine
