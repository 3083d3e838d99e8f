#include "app/commands_diagnostics.h"

#include <functional>
#include <memory>

#include "app/command_registry.h"
#include "engine/engine_state.h"
#include "network/constants.h"

namespace app {

DiagnosticsCommandDeps engine_diagnostics_deps(base::Runtime& runtime, engine::Runtime& engine,
                                               tun_service::Runtime& service, std::vector<std::string> echo_urls,
                                               RouteProbe route_probe) {
  auto controller = [&engine, &service]() -> std::optional<engine::ControllerEndpoint> {
    auto endpoint = engine::kernel_controller(engine, service);
    if (!endpoint) return std::nullopt;
    return *endpoint;
  };
  auto hosted_tun = [&service] {
    auto session = engine::current_service_session(service);
    return session && session->tun;
  };
  auto running = [&engine, &service] {
    {
      // Read only: an exited child is left for the status read to report.
      std::lock_guard lock(engine.local_kernel_lock);
      if (engine.local_kernel && engine::kernel_child_running(engine.local_kernel->child)) return true;
    }
    return engine::current_service_session(service).has_value();
  };
  return DiagnosticsCommandDeps{
      runtime, network::Ipv6CheckEnv{std::move(echo_urls), hosted_tun, controller},
      network::LanReportEnv{std::move(route_probe.address), route_probe.port, network::kLocalProxyPort, running,
                            controller}};
}

void register_diagnostics_commands(Dispatcher& dispatcher, DiagnosticsCommandDeps deps) {
  CommandRegistry<Registrar::kDiagnostics> commands(dispatcher);
  auto shared = std::make_shared<DiagnosticsCommandDeps>(std::move(deps));
  using BlockingBody = std::function<CommandResult()>;

  commands.sync<"advanced_ipv6_device">([](const auto&) -> CommandResult {
    return nlohmann::json(network::ipv6_stack_available());
  });

  commands.async<"advanced_ipv6_check">([shared](auto) -> base::Task<CommandResult> {
    BlockingBody body = [shared]() -> CommandResult { return network::ipv6_report_json(network::ipv6_check_body(shared->ipv6)); };
    co_return co_await base::run_blocking(shared->runtime, std::move(body), std::string(network::kBlockingJobFailedText));
  });

  // Waits for the engine state lock and the controller, so it runs on the blocking pool rather
  // than on the UI thread.
  commands.async<"advanced_lan_info">([shared](auto) -> base::Task<CommandResult> {
    BlockingBody body = [shared]() -> CommandResult { return network::lan_info_json(network::lan_info(shared->lan)); };
    co_return co_await base::run_blocking(shared->runtime, std::move(body), std::string(network::kBlockingJobFailedText));
  });
}

}  // namespace app
