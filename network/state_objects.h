#pragma once
// The network subsystem's state objects: created once by the application and shared with the
// subsystems above. Where each state object lives and the lock order: docs/architecture.md.
#include <cstdint>
#include <memory>
#include <mutex>

#include "base/gate.h"

namespace network {

// Serialises reading, changing and restoring the system proxy.
struct ProxyRuntime {
  std::mutex lock;
};

}  // namespace network

namespace proxy_guard {

struct GuardState {
  std::uint64_t generation = 0;
  bool enabled = false;
  bool stopped = false;
  bool check_requested = false;
};

struct Shared {
  base::Notify wake;
  std::mutex guard_state_lock;
  GuardState guard_state;  // guarded by guard_state_lock
};

struct Runtime {
  std::shared_ptr<Shared> shared = std::make_shared<Shared>();
};

}  // namespace proxy_guard
