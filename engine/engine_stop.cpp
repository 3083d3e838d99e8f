#include "engine/engine_stop.h"

#include <mutex>

#include "base/hooks.h"

namespace engine {

std::atomic<std::uint64_t>& connection_generation() {
  static std::atomic<std::uint64_t> generation{0};
  return generation;
}

void require_stop_hooks(const EngineStopEnv& env) {
  base::require_hook(env.cancel_latency_tests, "cancel_latency_tests");
  base::require_hook(env.disable_proxy_guard, "disable_proxy_guard");
  base::require_hook(env.release_system_proxy, "release_system_proxy");
  base::require_hook(env.stop_service_kernel, "stop_service_kernel");
}

base::Status stop_kernel(EngineStopEnv& env, bool keep_network) {
  require_stop_hooks(env);
  // Held until both kernels are gone, so the hosted kernel's ownership cannot lapse in between.
  std::shared_ptr<NetworkOwnerGuard> hosted_owner;
  if (!keep_network) {
    env.disable_proxy_guard();
    env.cancel_latency_tests();
  }
  if (auto session = current_service_session(env.service)) hosted_owner = session->owner;
  if (!keep_network) TRY_STATUS(env.release_system_proxy());
  TRY_STATUS(env.stop_service_kernel());
  {
    std::lock_guard lock(env.engine.local_kernel_lock);
    if (env.engine.local_kernel) {
      stop_kernel_child(*env.engine.local_kernel);
      env.engine.local_kernel.reset();
    }
  }
  hosted_owner.reset();
  return {};
}

base::Status stop_engine(EngineStopEnv& env) { return stop_kernel(env, false); }

base::Task<base::Status> shutdown_engine(base::Runtime& runtime, engine::ConnectionGate& gate, EngineStopEnv& env) {
  require_stop_hooks(env);
  env.disable_proxy_guard();
  auto permit = co_await gate.gate.async_acquire();
  env.generation.fetch_add(1);
  std::function<base::Status()> job = [&env] { return stop_engine(env); };
  auto outcome = co_await runtime.blocking(std::move(job));
  permit.release();
  if (!outcome) co_return base::fail(std::string(kStopTaskFailed));
  co_return std::move(*outcome);
}

}  // namespace engine
