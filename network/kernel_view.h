#pragma once
// The takeover's view of the kernel engine as the program wires it: the engine state lock of
// engine::Runtime, the engine's own answers on whether a kernel runs, and a real connection
// attempt to the local proxy port.
#include <chrono>
#include <cstdint>
#include <functional>

#include "engine/state_objects.h"
#include "network/system_proxy.h"

namespace network {

// Whether a TCP connection to 127.0.0.1:`port` completes within `timeout`; closed at once.
bool local_port_accepts(std::uint16_t port, std::chrono::milliseconds timeout);

class EngineKernelView final : public KernelView {
 public:
  struct Probes {
    std::function<bool()> hosted_session;        // a kernel session hosted by the service exists
    std::function<bool()> local_kernel_running;  // engine lock held: a local child that has not exited
    std::uint16_t port;
  };
  EngineKernelView(engine::Runtime& engine, Probes probes) : engine_(engine), probes_(std::move(probes)) {}

  bool hosted_session() override { return probes_.hosted_session && probes_.hosted_session(); }
  std::unique_lock<std::mutex> lock_engine_state() override { return std::unique_lock(engine_.local_kernel_lock); }
  bool local_kernel_running() override { return probes_.local_kernel_running && probes_.local_kernel_running(); }
  bool proxy_port_ready() override;

 private:
  engine::Runtime& engine_;
  Probes probes_;
};

}  // namespace network
