#pragma once
// The kernel engine's commands that reach into the background service: core_logs (the hosted
// log or the local one), tun_check, tun_service_action and startup_prepare_service; and the
// hosting hook through which connecting runs the kernel in the service.
#include <functional>
#include <memory>
#include <string>

#include "app/dispatcher.h"
#include "app/state_objects.h"
#include "base/runtime.h"
#include "engine/kernel_logs.h"
#include "engine/service_ipc/hosted_kernel.h"
#include "engine/service_ipc/service_actions.h"
#include "lines/connect.h"
#include "settings/advanced_settings.h"

namespace app {

struct CoreLogsDeps {
  base::Runtime& runtime;
  engine::service_ipc::CoreLogsEnv env;
};

void register_core_logs_command(Dispatcher& dispatcher, std::shared_ptr<CoreLogsDeps> deps);

// What tun_check needs besides the engine: the line's configuration with the effective rules.
struct TunCheckDeps {
  base::Runtime& runtime;
  engine::Runtime& engine;
  const platform::Paths& paths;
  // The line's standalone configuration with the rules of the effective rule source for
  // `settings`; required.
  std::function<base::Result<std::string>(const std::string& id, const settings::Settings& settings)> line_config;
  // The effective advanced settings; required.
  std::function<base::Result<settings::Settings>()> load_settings;
  // A freshly computed service status; required.
  engine::ReadinessJob readiness;
};

void register_tun_check_command(Dispatcher& dispatcher, std::shared_ptr<TunCheckDeps> deps);

struct ServiceActionDeps {
  base::Runtime& runtime;
  ConnectionGate& connection_gate;
  Startup& startup;
  Lifecycle& lifecycle;
  std::shared_ptr<const engine::service_ipc::ServiceActionEnv> actions;
  // Times startup_prepare_service's installation.
  engine::StageTimer& stages;
};

void register_service_action_commands(Dispatcher& dispatcher, std::shared_ptr<ServiceActionDeps> deps);

// Connecting's hook: the cached service status, and the kernel run by the background service.
class ServiceHosting final : public lines::HostedKernel {
 public:
  ServiceHosting(Startup& startup, engine::ReadinessJob readiness, engine::service_ipc::HostedKernelEnv env)
      : startup_(startup), readiness_(std::move(readiness)), env_(std::move(env)) {}

  // The interface is synchronous and may be called on a worker, so it never waits for the cache:
  // a status being computed right now (or none yet) is computed here.
  base::Result<lines::ServiceState> service_status() override;
  base::Result<std::string> set_config_tun(std::string_view config, const settings::Settings& settings,
                                           bool enable) override;
  base::Result<bool> hot_update(const std::string& config) override;
  base::Status start(const std::string& config, std::shared_ptr<engine::NetworkOwnerGuard> owner) override;
  base::Status switch_tun(bool enable) override;

  const engine::service_ipc::HostedKernelEnv& env() const { return env_; }

 private:
  Startup& startup_;
  engine::ReadinessJob readiness_;
  engine::service_ipc::HostedKernelEnv env_;
};

}  // namespace app
