#pragma once
// The proxy guard: while the client's proxy is installed, a task looks at the default routes
// every tick, at the proxy state cheaply on each tick and thoroughly every full-check interval,
// after a confirmed route change or on request. When the proxy no longer shows what the client
// installed it gives up the takeover and tells the front end; when a check cannot be completed
// it backs off and tells the front end once per distinct problem. It never writes the registry
// or the recovery record.
#include <chrono>
#include <optional>
#include <string>

#include "base/gate.h"
#include "base/result.h"
#include "base/runtime.h"
#include "network/default_routes.h"
#include "network/state_objects.h"
#include "network/system_proxy.h"

namespace network {

inline constexpr const char* kProxyReleasedText = "系统代理已被其他程序更改，本客户端已停止接管";
inline constexpr const char* kGuardErrorPrefix = "系统代理守护未完成：";

// What the guard task needs of the rest of the client; tests give a scripted one with a fake clock.
class GuardEnv {
 public:
  using Duration = std::chrono::steady_clock::duration;
  virtual ~GuardEnv() = default;
  virtual std::chrono::steady_clock::time_point now() = 0;
  // Waits until `limit` has passed (with no limit: as long as needed) or the guard's wake-up
  // fires; a wake-up that came while nobody waited ends the next wait at once.
  virtual base::Task<void> wait(std::optional<Duration> limit) = 0;
  virtual base::Task<base::Result<RouteList>> read_routes() = 0;
  virtual base::Task<base::Result<SystemProxyStatus>> read_status() = 0;
  // The ConnectionGate permit, for the full check.
  virtual base::Task<base::Gate::Permit> lock_connection() = 0;
  virtual bool exiting() = 0;
  // Whether the kernel runs, from the engine's runtime state.
  virtual base::Task<base::Result<bool>> kernel_running() = 0;
  // Sends a named event with a JSON string payload to every window; failures are ignored.
  virtual void emit(const std::string& event, const std::string& payload) = 0;
};

// The back-off after `failures` failed full checks in a row (at least 1).
std::chrono::seconds guard_backoff(std::uint32_t failures);

// Loops until the guard is closed.
base::Task<void> run_proxy_guard(proxy_guard::Shared& guard, GuardEnv& env);

}  // namespace network
