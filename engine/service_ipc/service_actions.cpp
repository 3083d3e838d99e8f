#include "engine/service_ipc/service_actions.h"

#include "base/hooks.h"
#include "base/process.h"
#include "platform/constants.h"
#include "engine/connection_log.h"
#include "engine/kernel_files.h"
#include "engine/legacy_cleanup.h"
#include "engine/service_ipc/constants.h"
#include "engine/service_ipc/inspection.h"

namespace engine::service_ipc {

namespace {

base::Result<ServiceStatus> register_service(const ServiceActionEnv& env) {
  TRY_STATUS(remove_legacy_service(env.paths, env.programs, env.elevation, env.manifest));
  TRY(verify_service_component(env.paths, kServiceComponent, env.manifest));
  const auto kernel = TRY(kernel_executable_path(env.paths));
  if (!kernel.has_parent_path()) return base::fail(std::string(kKernelDirInvalid));
  InstallerOptions options;
  for (std::string_view name : kInstalledKernelFiles)
    options.cores.push_back({std::string(name), kernel.parent_path() / name});
  const auto installer = TRY(verify_service_component(env.paths, kInstallerComponent, env.manifest));
  const std::string product = env.product_name && !env.product_name->empty() ? *env.product_name
                                                                             : std::string(kDefaultProductName);
  options.prompt = product + std::string(kInstallPromptSuffix);
  if (auto launched = launch_service_installer(installer.path, *installer.file, options); !launched) {
    // The installer's own words (English, with the machine's paths) go to the user's logs; the
    // page asks for the installation, as the status of a service that is not ready does.
    connection_log().push_error(launched.error().text());
    return base::fail(std::string(kServiceInstallText));
  }
  return env.readiness();
}

base::Result<ServiceStatus> unregister_service(const ServiceActionEnv& env) {
  TRY_STATUS(env.stop_engine());
  const auto uninstaller = TRY(verify_service_component(env.paths, kUninstallerComponent, env.manifest));
  auto elevated = env.elevation.is_elevated();
  if (!elevated) return base::fail(elevated.error().text());
  std::uint32_t code = 0;
  if (*elevated) {
    base::ProcessOptions process;
    process.executable = uninstaller.path.string();
    process.executable_fd = uninstaller.file->get();
    process.time_limit = std::chrono::duration_cast<std::chrono::milliseconds>(platform::kElevatedProgramTimeLimit);
    auto run = base::run_process(process);
    if (!run) return std::unexpected(run.error());
    code = static_cast<std::uint32_t>(run->status.code.value_or(1));
  } else {
    auto ran = env.elevation.run_elevated_file(*uninstaller.file, uninstaller.path.string(), {});
    if (!ran) return base::fail(ran.error().text());
    code = *ran;
  }
  if (code != 0) return base::fail(std::string(kUninstallFailed));
  return env.readiness();
}

}  // namespace

base::Result<ServiceStatus> run_service_action(const ServiceActionEnv& env, std::string_view action) {
  base::require_hook(env.stop_engine, "stop_engine");
  base::require_hook(env.readiness, "readiness");
  if (action == "register") return register_service(env);
  if (action == "unregister") return unregister_service(env);
  if (action == "open-settings") return env.readiness();
  return base::fail(std::string(kUnsupportedAction));
}

base::Task<base::Result<ServiceStatus>> perform_service_action(base::Runtime& runtime, base::Gate& connection_gate,
                                                               ServiceStatusCache cache,
                                                               std::shared_ptr<const ServiceActionEnv> env,
                                                               std::string action) {
  auto permit = co_await connection_gate.async_acquire();
  std::function<base::Result<ServiceStatus>()> job = [env, action] { return run_service_action(*env, action); };
  auto done = co_await base::run_blocking(runtime, std::move(job), std::string(kServiceStatusTaskText));
  if (!done) co_return done;
  {
    auto cached = co_await cache.gate.async_acquire();
    cache.slot = std::make_shared<const ServiceStatus>(*done);
  }
  co_return done;
}

base::Task<base::Result<ServiceStatus>> prepare_service_for_startup(std::shared_ptr<const PrepareServiceEnv> env,
                                                                    bool required) {
  auto permit = co_await env->prepare_gate.async_acquire();
  if (env->exiting.load()) co_return base::fail(base::ErrorKind::kCancelled, std::string(kExitingText));
  auto read = service_status_cached(env->runtime, env->cache, env->actions->readiness);
  auto status = co_await std::move(read);
  if (!status) co_return status;
  if (status->state == ServiceState::kNeedsUpdate || (status->state == ServiceState::kNotInstalled && required)) {
    std::shared_ptr<void> timer = env->stages.time(std::string(kStageInstall));
    auto action = perform_service_action(env->runtime, env->connection_gate, env->cache, env->actions, "register");
    auto registered = co_await std::move(action);
    if (!registered) co_return registered;
    status = std::move(registered);
  }
  if (status->state == ServiceState::kReady || (status->state == ServiceState::kNotInstalled && !required))
    co_return status;
  co_return base::fail(status->message);
}

}  // namespace engine::service_ipc
