#pragma once
// Stopping the engine: no kernel runs any more, neither the hosted one nor the local child, and
// unless a line switch replaces the kernel the network settings the client took over are given
// back. The order is fixed: proxy guard off, latency tests cancelled, system proxy released,
// hosted kernel stopped, local kernel ended. Nothing restarts a kernel after a stop.
#include <atomic>
#include <cstdint>
#include <memory>

#include "base/result.h"
#include "base/runtime.h"
#include "engine/engine_state.h"
#include "engine/local_kernel.h"
#include "engine/state_objects.h"

namespace engine {

inline constexpr std::string_view kStopTaskFailed = "blocking task did not complete";

// The process-wide connection generation: advanced by a stop and by connection changes, reported
// by the connection state and compared by the closing of a retired line's connections.
std::atomic<std::uint64_t>& connection_generation();

// What a stop reaches above the engine: the latency tests, the proxy guard, the system proxy and
// the kernel hosted by the background service. A client without a background service answers
// the hosted kernel's stop at once.
class StopNeighbours : public SystemProxyRelease {
 public:
  // Stops a single-line test kernel and waits (boundedly) for running batch tests.
  virtual void cancel_latency_tests() = 0;
  virtual void disable_proxy_guard() = 0;
  // Stops the kernel hosted by the background service; succeeds at once when none is known.
  virtual base::Status stop_service_kernel() = 0;
};

struct EngineStopEnv {
  engine::Runtime& engine;
  tun_service::Runtime& service;
  StopNeighbours& neighbours;
  std::atomic<std::uint64_t>& generation = connection_generation();
};

// Blocking; the caller holds ConnectionGate.
base::Status stop_kernel(EngineStopEnv& env, bool keep_network);
base::Status stop_engine(EngineStopEnv& env);

// The asynchronous stop of core_stop, the tray and the final exit: serialised through the gate.
base::Task<base::Status> shutdown_engine(base::Runtime& runtime, engine::ConnectionGate& gate, EngineStopEnv& env);

}  // namespace engine
