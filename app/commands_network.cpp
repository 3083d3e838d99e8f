#include "app/commands_network.h"

#include <functional>

#include "app/command_registry.h"
#include "base/hooks.h"
#include "network/constants.h"
#include "network/guard_state.h"

namespace app {
namespace {

nlohmann::json status_json(const network::SystemProxyStatus& s) {
  // The front end reads the report by key; the writer's field order is kept where the report is
  // written as text.
  return nlohmann::json::parse(network::system_proxy_status_json(s).dump());
}

using BlockingBody = std::function<CommandResult()>;

}  // namespace

void register_network_commands(Dispatcher& dispatcher, NetworkCommandDeps deps) {
  CommandRegistry<Registrar::kNetwork> commands(dispatcher);
  base::require_hook(deps.check_system_mode_allowed, "check_system_mode_allowed");
  auto shared = std::make_shared<NetworkCommandDeps>(std::move(deps));

  commands.async<"system_proxy_status">([shared](auto) -> base::Task<CommandResult> {
    auto& proxy = shared->proxy;
    BlockingBody body = [&proxy]() -> CommandResult {
      auto s = proxy.status();
      if (!s) return std::unexpected(s.error());
      return status_json(*s);
    };
    co_return co_await base::run_blocking(shared->runtime, std::move(body), std::string(network::kBlockingJobFailedText));
  });

  commands.async<"system_proxy_set">([shared](auto call) -> base::Task<CommandResult> {
    std::string service = call.text("service");
    bool enabled = call.flag("enabled");
    if (enabled) {
      if (auto allowed = shared->check_system_mode_allowed(); !allowed) co_return std::unexpected(allowed.error());
    } else {
      network::disable_proxy_guard(shared->guard);
    }
    auto& proxy = shared->proxy;
    BlockingBody body = [&proxy, service, enabled]() -> CommandResult {
      auto done = proxy.set(service, enabled);
      if (!done) return std::unexpected(done.error());
      return nlohmann::json(nullptr);
    };
    co_return co_await base::run_blocking(shared->runtime, std::move(body), std::string(network::kBlockingJobFailedText));
  });

  commands.async<"system_proxy_release">([shared](auto) -> base::Task<CommandResult> {
    auto& proxy = shared->proxy;
    BlockingBody body = [&proxy]() -> CommandResult {
      auto done = proxy.drop_record();
      if (!done) return std::unexpected(done.error());
      return nlohmann::json(nullptr);
    };
    co_return co_await base::run_blocking(shared->runtime, std::move(body), std::string(network::kBlockingJobFailedText));
  });

  commands.sync<"system_proxy_services">([](const auto&) -> CommandResult {
    return nlohmann::json::array({network::kCurrentUserService});
  });
}

}  // namespace app
