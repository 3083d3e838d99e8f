#pragma once
// The system proxy's commands and the proxy guard task, wired to the dispatcher and start-up.
#include <functional>

#include "app/dispatcher.h"
#include "app/services.h"
#include "base/result.h"
#include "base/runtime.h"
#include "network/guard_task.h"
#include "network/system_proxy.h"

namespace app {

struct NetworkCommandDeps {
  base::Runtime& runtime;
  network::SystemProxy& proxy;
  proxy_guard::Shared& guard;
  // The connection policy's verdict on the mode "system" ("此连接入口已被管理员关闭" and the like);
  // required.
  std::function<base::Status()> check_system_mode_allowed;
};

// system_proxy_status, system_proxy_set, system_proxy_release and system_proxy_services.
void register_network_commands(Dispatcher& dispatcher, NetworkCommandDeps deps);

// Start-up's handle on the proxy guard task.
class ProxyGuardService final : public NetworkServices {
 public:
  explicit ProxyGuardService(network::GuardTaskDeps deps) : deps_(std::move(deps)) {}
  base::Task<void> run_proxy_guard() override { return network::run_guard_task(deps_); }

 private:
  network::GuardTaskDeps deps_;
};

}  // namespace app
