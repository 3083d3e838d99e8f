#include "engine/service_ipc/hosted_kernel.h"

#include <array>
#include <iostream>
#include <mutex>
#include <system_error>

#include <nlohmann/json.hpp>

#include "base/crypto.h"
#include "base/text.h"
#include "base/hooks.h"
#include "engine/hot_switch.h"
#include "engine/kernel_config.h"
#include "engine/kernel_files.h"
#include "engine/runtime_config.h"
#include "engine/service_ipc/owner.h"
#include "engine/service_ipc/runtime_bundle.h"
#include "engine/tun_section.h"
#include "storage/private_store.h"

namespace engine::service_ipc {

namespace fs = std::filesystem;

namespace {

std::shared_ptr<void> time_stage(const HostedKernelEnv& env, std::string_view stage) {
  if (!env.time_stage) return nullptr;
  return env.time_stage(std::string(stage));
}

// The stored form of the session file: the private store keeps it encrypted under the same name
// with the extension "enc", and that is the file a stop after a crash must find and remove.
fs::path stored_session_file(const fs::path& logical) { return storage::private_cache_stored_path(logical); }

bool session_file_present(const fs::path& logical) {
  std::error_code ec;
  return fs::exists(stored_session_file(logical), ec) || fs::exists(logical, ec);
}

base::Status remove_session_file(const fs::path& logical) {
  for (const fs::path& file : {stored_session_file(logical), logical}) {
    std::error_code ec;
    fs::remove(file, ec);
    if (ec) return base::fail(ec.message());
  }
  return {};
}

// The stop itself, with the session slot locked by the caller.
base::Status stop_locked(const HostedKernelEnv& env, std::shared_ptr<ServiceSession>& slot) {
  const fs::path session_path = TRY(service_session_path(env.paths));
  std::optional<SessionRef> stop;
  if (slot) {
    stop = SessionRef{slot->generation, slot->token};
  } else if (session_file_present(session_path)) {
    const std::string token = TRY(storage::read_private_cache(session_path));
    if (!base::text::is_valid_utf8(token)) return base::fail("stream did not contain valid UTF-8");
    const ClientCredentials credentials = TRY(ensure_owner_token(env.paths, env.security));
    const ServiceStatusSnapshot snapshot = TRY(judge_answer(env.link.get_service_status(credentials)));
    if (snapshot.is_active) {
      if (!snapshot.active_generation) return base::fail(std::string(kServiceSessionMissing));
      stop = SessionRef{*snapshot.active_generation, token};
    }
  } else {
    return {};
  }
  if (stop) {
    const ClientCredentials credentials = TRY(ensure_owner_token(env.paths, env.security));
    auto answer = env.link.stop_hosted_core(credentials, stop);
    if (!answer) return std::unexpected(answer.error());
    if (answer->code != 0) return base::fail(answer->message);
  }
  if (session_file_present(session_path)) TRY_STATUS(remove_session_file(session_path));
  slot.reset();
  return {};
}

// A failed start stops what may have started; the stop's failure is told after the start's.
base::Error with_stop(const HostedKernelEnv& env, base::Error error) {
  if (auto stopped = stop_service_kernel(env); !stopped)
    return base::Error{error.text + std::string(kStopFailedJoin) + stopped.error().text};
  return error;
}

}  // namespace

base::Result<fs::path> service_session_path(const platform::Paths& paths) {
  return TRY(paths.data_dir()) / kSessionFileName;
}

base::Status start_service_kernel(const HostedKernelEnv& env, const std::string& config,
                                  std::shared_ptr<NetworkOwnerGuard> owner) {
  base::require_hook(env.require_session, "require_session");
  TRY_STATUS(env.require_session());
  RuntimeConfig runtime = TRY(prepare_runtime_config(config));
  runtime.endpoint.limits = env.controller_limits;
  const auto parsed = nlohmann::json::parse(runtime.text, nullptr, false);
  if (parsed.is_discarded()) return base::fail(std::string(kRuntimeConfigInvalid));
  const bool tun = TRY(config_tun_enabled(runtime.text));
  if (!owner) owner = std::make_shared<NetworkOwnerGuard>(TRY(acquire_network_owner(env.paths, env.locks)));
  TRY_STATUS(preflight_ports(parsed, env.ports));
  const ClientCredentials credentials = TRY(ensure_owner_token(env.paths, env.security));

  std::array<std::uint8_t, 32> random{};
  TRY_STATUS(base::crypto::random_bytes(random));
  const std::string token = hex_lower(random);
  base::crypto::secure_wipe(random);

  const KernelLaunch launch =
      TRY(env.record_list.empty() ? prepare_kernel_launch(env.paths) : prepare_kernel_launch(env.paths, env.record_list));
  const fs::path runtime_file = launch.work_dir / kServiceRuntimeFileName;
  TRY_STATUS(write_config_text(runtime_file, runtime.text));
  base::Result<RuntimeBundle> bundle = [&] {
    auto timer = time_stage(env, kStageBundle);
    auto staged = stage_runtime_bundle(runtime_file, launch.executable, env.warnings ? *env.warnings : std::cerr);
    std::error_code ec;
    fs::remove(runtime_file, ec);
    return staged;
  }();
  if (!bundle) return std::unexpected(bundle.error());

  const fs::path session_path = TRY(service_session_path(env.paths));
  TRY_STATUS(storage::write_private_cache(session_path, token));

  base::Result<StartClashResult> started = [&] {
    auto timer = time_stage(env, kStageStart);
    return judge_answer(env.link.start_hosted_core(credentials, StartPayload{std::move(*bundle), token, std::nullopt}));
  }();
  if (!started) return std::unexpected(with_stop(env, started.error()));

  {
    auto slot = env.service.service_session;
    std::lock_guard lock(slot->lock);
    slot->session = std::make_shared<ServiceSession>(
        ServiceSession{runtime.endpoint, runtime.text, token, started->session.generation, std::move(owner), tun});
  }

  auto ready = [&] {
    auto timer = time_stage(env, kStageNetwork);
    return wait_tun_ready(runtime.endpoint, tun, parsed.dump(), env.network_ready);
  }();
  if (!ready) return std::unexpected(with_stop(env, ready.error()));
  return {};
}

base::Status stop_service_kernel(const HostedKernelEnv& env) {
  auto slot = env.service.service_session;
  std::lock_guard lock(slot->lock);
  return stop_locked(env, slot->session);
}

base::Result<bool> switch_service_config(const HostedKernelEnv& env, const std::string& config) {
  auto slot = env.service.service_session;
  std::lock_guard lock(slot->lock);
  if (!slot->session) return false;
  const bool applied = TRY(hot_switch_config(slot->session->endpoint, slot->session->config, config));
  if (applied) slot->session->config = config;
  return applied;
}

base::Result<std::vector<std::string>> fetch_hosted_core_logs(const ServiceLink& link, const platform::Paths& paths,
                                                              platform::FileSecurity& security) {
  const ClientCredentials credentials = TRY(ensure_owner_token(paths, security));
  return judge_answer(link.get_hosted_core_logs(credentials));
}

}  // namespace engine::service_ipc
