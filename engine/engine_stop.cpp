/*
 * Ends the hosted kernel and then the local one. stop_kernel does the work, stop_engine has it
 * give back the network too, and shutdown_engine runs that as a blocking job while holding the
 * connection gate. A failing step returns at once and leaves the later ones undone, so the stop
 * can be repeated.
 */
#include "engine/engine_stop.h"

#include <mutex>

namespace engine {

std::atomic<std::uint64_t>& connection_generation() {
  static std::atomic<std::uint64_t> generation{0};
  return generation;
}

base::Status stop_kernel(EngineStopEnv& env, bool keep_network) {
  // Held until both kernels are gone, so the hosted kernel's ownership cannot lapse in between.
  std::shared_ptr<NetworkOwnerGuard> hosted_owner;
  if (!keep_network) {
    env.neighbours.disable_proxy_guard();
    env.neighbours.cancel_latency_tests();
  }
  if (auto session = current_service_session(env.service)) hosted_owner = session->owner;
  if (!keep_network) TRY_STATUS(env.neighbours.release_system_proxy());
  TRY_STATUS(env.neighbours.stop_service_kernel());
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
  // Done before waiting for the gate; stop_kernel repeats it.
  env.neighbours.disable_proxy_guard();
  auto permit = co_await gate.gate.async_acquire();
  // Advanced under the gate and before the job, so a failed stop counts too.
  env.generation.fetch_add(1);
  std::function<base::Status()> job = [&env] { return stop_engine(env); };
  auto outcome = co_await runtime.blocking(std::move(job));
  permit.release();
  if (!outcome) co_return base::fail(std::string(kStopTaskFailed));
  co_return std::move(*outcome);
}

}  // namespace engine
