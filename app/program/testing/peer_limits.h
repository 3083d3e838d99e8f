#pragma once
// The program's peer limits for runs against local stand-ins.
#include <chrono>

#include "app/program/services.h"

namespace program::testing {

// Limits for peers that are local and answer unless a test stops them: the kernel stand-in, the
// service stand-in and the operator stand-in. The build's limits are made for a user's machine;
// under the sanitizers on a loaded test machine a local peer has outlasted them.
inline PeerLimits local_peer_limits() {
  constexpr std::chrono::milliseconds kLocal = std::chrono::seconds(60);
  PeerLimits limits;
  limits.controller_ready = {kLocal, engine::kControllerReadyPollInterval};
  limits.controller = {kLocal, kLocal, kLocal, kLocal};
  limits.network_ready = {kLocal};
  // Each exchange is retried, so a silent service costs several times this.
  limits.service_transport.default_timeout = std::chrono::seconds(10);
  limits.operator_exchanges = {kLocal, kLocal, kLocal, kLocal};
  limits.probe_start = kLocal;
  limits.probe_ready_attempt = std::chrono::seconds(10);
  limits.latency_slot_wait = kLocal;
  limits.delay_request = kLocal;
  limits.ipv6_probe_connect = kLocal;
  limits.ipv6_probe_request = kLocal;
  limits.ipv6_delay_request = kLocal;
  return limits;
}

}  // namespace program::testing
