#pragma once
// The background service's status commands (startup_service_status, tun_service_status).
#include <memory>
#include <string>

#include "app/dispatcher.h"
#include "app/state_objects.h"
#include "base/runtime.h"
#include "engine/service_ipc/service_status.h"

namespace app {

// What the status commands need: the runtime, the start-up state's cache and the computation.
struct ServiceStatusDeps {
  base::Runtime& runtime;
  Startup& startup;
  engine::ReadinessJob readiness;
};

engine::ServiceStatusCache service_status_cache(Startup& startup);

void register_service_status_commands(Dispatcher& dispatcher, std::shared_ptr<ServiceStatusDeps> deps);

// Fills the cache once at start-up; the result is discarded.
base::Task<void> prefill_service_status(std::shared_ptr<ServiceStatusDeps> deps);

}  // namespace app
