#pragma once
// Stopping the engine: no kernel runs any more, neither the hosted one nor the local child, and
// unless a line switch replaces the kernel the network settings the client took over are given
// back. The order is fixed: proxy guard off, latency tests cancelled, system proxy released,
// hosted kernel stopped, local kernel ended. Nothing restarts a kernel after a stop.
#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>

#include "base/result.h"
#include "base/runtime.h"
#include "engine/engine_state.h"
#include "engine/state_objects.h"

namespace engine {

inline constexpr std::string_view kStopTaskFailed = "blocking task did not complete";

// The process-wide connection generation: advanced by a stop and by connection changes, reported
// by the connection state and compared by the closing of a retired line's connections.
std::atomic<std::uint64_t>& connection_generation();

// Every hook is required (a stop that forgot one is refused with std::logic_error, see
// base/hooks.h): a client without a background service passes a stop that answers at once.
struct EngineStopEnv {
  engine::Runtime& engine;
  tun_service::Runtime& service;
  // Stops a single-line test kernel and waits (boundedly) for running batch tests.
  std::function<void()> cancel_latency_tests;
  std::function<void()> disable_proxy_guard = {};
  std::function<base::Status()> release_system_proxy = {};
  // Stops the kernel hosted by the background service; succeeds at once when none is known.
  std::function<base::Status()> stop_service_kernel = {};
  std::atomic<std::uint64_t>& generation = connection_generation();
};

// Throws std::logic_error naming the first hook `env` lacks.
void require_stop_hooks(const EngineStopEnv& env);

// Blocking; the caller holds ConnectionGate.
base::Status stop_kernel(EngineStopEnv& env, bool keep_network);
base::Status stop_engine(EngineStopEnv& env);

// The asynchronous stop of core_stop, the tray and the final exit: serialised through the gate.
base::Task<base::Status> shutdown_engine(base::Runtime& runtime, engine::ConnectionGate& gate, EngineStopEnv& env);

}  // namespace engine
