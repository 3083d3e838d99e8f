#include "app/commands_hosted.h"

#include <mutex>
#include <string>
#include <system_error>

#include "app/command_registry.h"
#include "app/commands_service.h"
#include "engine/lifecycle.h"
#include "base/hooks.h"
#include "base/json.h"
#include "engine/kernel_config.h"
#include "engine/kernel_files.h"
#include "engine/readiness.h"
#include "engine/tun_section.h"

namespace app {

namespace {

constexpr std::string_view kTunValidationFile = "tun-validation";
constexpr std::string_view kTunCheckReady = "TUN 配置校验通过，提权服务已就绪。本次仅校验配置，未修改路由。";
constexpr std::string_view kTunCheckPassed = "TUN 配置校验通过。";
constexpr std::string_view kTunCheckNoChange = "；本次未创建虚拟网卡或修改路由。";

engine::TunOptions tun_options(const settings::Settings& s) { return engine::TunOptions{s.stack, s.mtu, s.ipv6}; }

nlohmann::json status_json(const engine::ServiceStatus& status) {
  return nlohmann::json::parse(engine::encode_service_status(status).dump());
}

base::Result<nlohmann::json> check_tun_config(const TunCheckDeps& deps, const std::string& id) {
  const settings::Settings settings = TRY(deps.load_settings());
  std::string config = TRY(deps.line_config(id, settings));
  config = TRY(engine::apply_tun_section(config, tun_options(settings)));
  std::lock_guard lock(deps.engine.local_kernel_lock);
  const engine::KernelLaunch launch = TRY(engine::prepare_kernel_launch(deps.paths));
  auto tested = engine::validate_kernel_config(launch, launch.work_dir, config);
  std::error_code ec;
  std::filesystem::remove(launch.work_dir / kTunValidationFile, ec);
  if (!tested) return std::unexpected(tested.error());
  const engine::ServiceStatus status = deps.readiness();
  const std::string message = status.ready ? std::string(kTunCheckReady)
                                           : std::string(kTunCheckPassed) + status.message + std::string(kTunCheckNoChange);
  base::json::OrderedJson answer;
  answer["engine"] = "pelk";
  answer["configValid"] = true;
  answer["serviceReady"] = status.ready;
  answer["message"] = message;
  return nlohmann::json::parse(answer.dump());
}

}  // namespace

void register_core_logs_command(Dispatcher& dispatcher, std::shared_ptr<CoreLogsDeps> deps) {
  CommandRegistry<Registrar::kHosted> commands(dispatcher);
  // The engine argument is read (and checked) by the bridge; there is one kernel.
  commands.async<"core_logs">([deps](auto) -> base::Task<CommandResult> {
    std::function<base::Result<nlohmann::json>()> body = [deps]() -> base::Result<nlohmann::json> {
      return nlohmann::json(TRY(engine::service_ipc::read_core_logs(deps->env)));
    };
    co_return co_await base::run_blocking(deps->runtime, std::move(body), std::string(engine::kCoreLogsTaskFailed));
  });
}

void register_tun_check_command(Dispatcher& dispatcher, std::shared_ptr<TunCheckDeps> deps) {
  CommandRegistry<Registrar::kHosted> commands(dispatcher);
  base::require_hook(deps->line_config, "line_config");
  base::require_hook(deps->load_settings, "load_settings");
  base::require_hook(deps->readiness, "readiness");
  commands.async<"tun_check">([deps](auto call) -> base::Task<CommandResult> {
    std::function<base::Result<nlohmann::json>()> body = [deps, id = call.text("id")]() {
      return check_tun_config(*deps, id);
    };
    co_return co_await base::run_blocking(deps->runtime, std::move(body),
                                          std::string(engine::kServiceStatusTaskText));
  });
}

void register_service_action_commands(Dispatcher& dispatcher, std::shared_ptr<ServiceActionDeps> deps) {
  CommandRegistry<Registrar::kHosted> commands(dispatcher);
  commands.async<"tun_service_action">([deps](auto call) -> base::Task<CommandResult> {
    auto task = engine::service_ipc::perform_service_action(deps->runtime, deps->connection_gate.gate,
                                                            service_status_cache(deps->startup), deps->actions,
                                                            call.text("action"));
    auto status = co_await std::move(task);
    if (!status) co_return std::unexpected(status.error());
    co_return status_json(*status);
  });
  auto prepare = std::make_shared<const engine::service_ipc::PrepareServiceEnv>(engine::service_ipc::PrepareServiceEnv{
      deps->runtime, deps->startup.prepare_gate, deps->connection_gate.gate, deps->lifecycle.exiting,
      service_status_cache(deps->startup), deps->actions, deps->stages});
  commands.async<"startup_prepare_service">([prepare](auto call) -> base::Task<CommandResult> {
    auto task = engine::service_ipc::prepare_service_for_startup(prepare, call.flag("required"));
    auto status = co_await std::move(task);
    if (!status) co_return std::unexpected(status.error());
    co_return status_json(*status);
  });
}

base::Result<lines::ServiceState> ServiceHosting::service_status() {
  std::optional<engine::ServiceStatus> status;
  if (auto permit = startup_.status_cache_gate.try_acquire()) {
    if (startup_.status_cache) status = *startup_.status_cache;
  }
  if (!status) status = readiness_();
  return lines::ServiceState{std::string(engine::service_state_name(status->state)), status->ready, status->message};
}

base::Result<std::string> ServiceHosting::set_config_tun(std::string_view config, const settings::Settings& settings,
                                                         bool enable) {
  return engine::set_config_tun(config, tun_options(settings), enable);
}

base::Result<bool> ServiceHosting::hot_update(const std::string& config) {
  return engine::service_ipc::switch_service_config(env_, config);
}

base::Status ServiceHosting::start(const std::string& config, std::shared_ptr<engine::NetworkOwnerGuard> owner) {
  return engine::service_ipc::start_service_kernel(env_, config, std::move(owner));
}

base::Status ServiceHosting::switch_tun(bool enable) { return engine::switch_hosted_tun(env_.service, enable); }

}  // namespace app
