#pragma once
// The background service's status commands (startup_service_status, tun_service_status) and the
// hosting hook that connecting reads the status through.
#include <memory>
#include <string>

#include "app/dispatcher.h"
#include "app/state_objects.h"
#include "base/runtime.h"
#include "engine/service_ipc/service_status.h"
#include "lines/connect.h"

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

inline constexpr std::string_view kHostingNotBuiltText = "hosting the kernel in the background service is not available in this build";

// Connecting sees the service's real status; running the kernel in the service is not built yet,
// so every hosting step answers kHostingNotBuiltText.
class ServiceStatusOnlyHosting final : public lines::HostedKernel {
 public:
  explicit ServiceStatusOnlyHosting(std::shared_ptr<ServiceStatusDeps> deps) : deps_(std::move(deps)) {}

  // The cached status. The interface is synchronous and may be called on a worker, so it never
  // waits for the cache: a status being computed right now (or none yet) is computed here.
  base::Result<lines::ServiceState> service_status() override;
  base::Result<std::string> set_config_tun(std::string_view, const settings::Settings&, bool) override {
    return base::fail(std::string(kHostingNotBuiltText));
  }
  base::Result<bool> hot_update(const std::string&) override { return false; }
  base::Status start(const std::string&, std::shared_ptr<engine::NetworkOwnerGuard>) override {
    return base::fail(std::string(kHostingNotBuiltText));
  }
  base::Status switch_tun(bool) override { return base::fail(std::string(kHostingNotBuiltText)); }

 private:
  std::shared_ptr<ServiceStatusDeps> deps_;
};

}  // namespace app
