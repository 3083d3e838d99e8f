#pragma once
// The lines subsystem's state object, created once by the application. Where each state object
// lives and the lock order: docs/architecture.md.
#include <atomic>
#include <cstdint>

namespace lines {

// The latency tests' generation and exit flag.
struct ProbeRuntime {
  std::atomic<std::uint64_t> generation{0};
  std::atomic<bool> shut_down{false};
};

}  // namespace lines
