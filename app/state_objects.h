#pragma once
// The application's set of state objects with their initial values. Each is created before the
// application is built and lives until the process ends. A state object lives with the subsystem
// that owns it (`state_objects.h` of engine/, network/, settings/ and lines/, engine/lifecycle.h,
// operator/session.h, updates/state.h);
// the ones defined here belong to the application's own modules or to a subsystem not built yet,
// and the others are named here so the application's code reaches the whole set in one place.
// Where each lives and the lock order: docs/architecture.md.
#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <shared_mutex>
#include <string>

#include "base/gate.h"
#include "engine/lifecycle.h"
#include "engine/state_objects.h"
#include "lines/state_objects.h"
#include "network/state_objects.h"
#include "operator/session.h"
#include "settings/state_objects.h"
#include "updates/state.h"

namespace engine {
struct ServiceStatus;
}  // namespace engine

namespace app {

using engine::ConnectionGate;
using engine::Lifecycle;
using engine::Telemetry;
using lines::ProbeRuntime;
using network::ProxyRuntime;
using op::Session;
using settings::AdvancedGate;
using updates::Updates;

// Owned by startup: the background service's status cache and the preparation gate.
struct Startup {
  base::Gate status_cache_gate;
  std::shared_ptr<const engine::ServiceStatus> status_cache;  // guarded by status_cache_gate
  base::Gate prepare_gate;
};

}  // namespace app
