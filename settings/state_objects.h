#pragma once
// The settings subsystem's state object, created once by the application. Where each state
// object lives and the lock order: docs/architecture.md.
#include <mutex>

namespace settings {

// Serialises loading and saving the advanced settings. Guards no data.
struct AdvancedGate {
  std::mutex lock;
};

}  // namespace settings
