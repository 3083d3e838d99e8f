#pragma once
// The proxy guard as the program runs it: waits on the asynchronous runtime, route and status
// reads on its blocking pool, the full check under ConnectionGate.
#include <functional>
#include <string>

#include <nlohmann/json.hpp>

#include "base/clock.h"
#include "base/result.h"
#include "base/runtime.h"
#include "engine/lifecycle.h"
#include "engine/state_objects.h"
#include "network/default_routes.h"
#include "network/state_objects.h"
#include "network/system_proxy.h"

namespace network {

struct GuardTaskDeps {
  base::Runtime& runtime;
  proxy_guard::Shared& guard;
  engine::ConnectionGate& connection;
  engine::Lifecycle& lifecycle;
  SystemProxy& proxy;
  DefaultRouteReader& routes;
  // Whether the kernel runs, from the engine's runtime state; blocking.
  std::function<base::Result<bool>()> kernel_running;
  std::function<void(const std::string& event, const nlohmann::json& payload)> emit;
  const base::Clock& clock = base::system_clock();
};

// Runs the guard until it is closed.
base::Task<void> run_guard_task(GuardTaskDeps deps);

}  // namespace network
