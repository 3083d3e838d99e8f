#include "app/commands_service.h"

#include "app/command_registry.h"

namespace app {

engine::ServiceStatusCache service_status_cache(Startup& startup) {
  return engine::ServiceStatusCache{startup.status_cache_gate, startup.status_cache};
}

void register_service_status_commands(Dispatcher& dispatcher, std::shared_ptr<ServiceStatusDeps> deps) {
  CommandRegistry<Registrar::kService> commands(dispatcher);
  commands.async<"startup_service_status">([deps](auto) -> base::Task<CommandResult> {
    auto task = engine::service_status_cached(deps->runtime, service_status_cache(deps->startup), deps->readiness);
    auto status = co_await std::move(task);
    if (!status) co_return std::unexpected(status.error());
    co_return nlohmann::json::parse(engine::encode_service_status(*status).dump());
  });
  commands.async<"tun_service_status">([deps](auto) -> base::Task<CommandResult> {
    auto task = engine::refresh_service_status(deps->runtime, service_status_cache(deps->startup), deps->readiness);
    auto status = co_await std::move(task);
    if (!status) co_return std::unexpected(status.error());
    co_return nlohmann::json::parse(engine::encode_service_status(*status).dump());
  });
}

base::Task<void> prefill_service_status(std::shared_ptr<ServiceStatusDeps> deps) {
  auto task = engine::service_status_cached(deps->runtime, service_status_cache(deps->startup), deps->readiness);
  (void)co_await std::move(task);
}

}  // namespace app
