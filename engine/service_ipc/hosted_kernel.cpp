#include "engine/service_ipc/hosted_kernel.h"

#include <array>
#include <iostream>
#include <mutex>
#include <system_error>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "base/crypto.h"
#include "base/text.h"
#include "engine/connection_log.h"
#include "engine/hot_switch.h"
#include "engine/kernel_config.h"
#include "engine/kernel_files.h"
#include "engine/kernel_logs.h"
#include "engine/runtime_config.h"
#include "engine/service_ipc/owner.h"
#include "engine/service_ipc/runtime_bundle.h"
#include "engine/tun_section.h"
#include "storage/private_store.h"

namespace engine::service_ipc {

namespace fs = std::filesystem;

namespace {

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

// One line in the connection log, where the user's logs show it.
void note(std::string_view text) {
  auto& log = connection_log();
  log.push_line(format_connection_log_line(log.now_ms(), LogLevel::kInfo, fmt::format("[后台服务] {}", text)));
}

// What the service hosts for this client: its generation, nothing when it hosts nothing, or why
// that cannot be told. A service that is not registered, or registered and stopped, hosts nothing:
// it ends its kernel when it stops.
base::Result<std::optional<std::uint64_t>> hosted_generation(const HostedKernelEnv& env,
                                                             const ClientCredentials& credentials) {
  auto answer = env.link.get_service_status(credentials);
  if (!answer && env.link.service_stopped()) return std::optional<std::uint64_t>();
  const ServiceStatusSnapshot snapshot = TRY(judge_answer(std::move(answer)));
  if (!snapshot.is_active) return std::optional<std::uint64_t>();
  if (!snapshot.active_generation) return base::fail(std::string(kServiceSessionMissing));
  return snapshot.active_generation;
}

// A stop the service answered as done is taken at its word only once its status agrees: a kernel
// it still hosts would keep the client's port, and every later start would find it taken. Such a
// kernel is stopped once more; when it still runs after that, the stop failed. A status that
// cannot be read, or that shows another session, leaves the service's answer standing.
base::Status confirm_stopped(const HostedKernelEnv& env, const ClientCredentials& credentials,
                             const SessionRef& stopped) {
  auto still_runs = [&] {
    auto running = hosted_generation(env, credentials);
    return running && *running == stopped.generation;
  };
  if (!still_runs()) return {};
  auto again = env.link.stop_hosted_core(credentials, stopped);
  if (!again) return std::unexpected(again.error());
  if (again->code != 0) return base::fail(again->message);
  if (still_runs()) return base::fail(std::string(kHostedKernelNotStopped));
  return {};
}

// The stop itself, with the session slot locked by the caller; whether the service stopped a
// kernel it hosted.
base::Result<bool> stop_locked(const HostedKernelEnv& env, std::shared_ptr<ServiceSession>& slot) {
  const fs::path session_path = TRY(service_session_path(env.paths));
  std::optional<SessionRef> stop;
  if (slot) {
    stop = SessionRef{slot->generation, slot->token};
  } else if (session_file_present(session_path)) {
    const std::string token = TRY(storage::read_private_cache(session_path));
    if (!base::text::is_valid_utf8(token)) return base::fail("stream did not contain valid UTF-8");
    const ClientCredentials credentials = TRY(ensure_owner_token(env.paths, env.security));
    auto answer = env.link.get_service_status(credentials);
    if (!answer) {
      // A session an earlier run left for a service that is gone or silent cannot be stopped
      // through it; kept, it would refuse every stop and the quit from now on.
      TRY_STATUS(remove_session_file(session_path));
      note(fmt::format("后台服务无法连接，已丢弃上次运行留下的服务会话：{}", answer.error().text));
      return false;
    }
    const ServiceStatusSnapshot snapshot = TRY(judge_answer(std::move(answer)));
    if (snapshot.is_active) {
      if (!snapshot.active_generation) return base::fail(std::string(kServiceSessionMissing));
      stop = SessionRef{*snapshot.active_generation, token};
    }
  } else {
    return false;
  }
  bool stopped = false;
  if (stop) {
    const ClientCredentials credentials = TRY(ensure_owner_token(env.paths, env.security));
    auto answer = env.link.stop_hosted_core(credentials, stop);
    if (!answer && env.link.service_stopped()) {
      note(fmt::format("后台服务已停止或未安装，其托管的内核随之结束，已丢弃服务会话：{}", answer.error().text));
    } else {
      if (!answer) return std::unexpected(answer.error());
      if (answer->code != 0) return base::fail(answer->message);
      TRY_STATUS(confirm_stopped(env, credentials, *stop));
      stopped = true;
    }
  }
  if (session_file_present(session_path)) TRY_STATUS(remove_session_file(session_path));
  slot.reset();
  return stopped;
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
  TRY_STATUS(env.session.require());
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
    auto timer = env.stages.time(std::string(kStageBundle));
    auto staged = stage_runtime_bundle(runtime_file, launch.executable, env.warnings ? *env.warnings : std::cerr);
    std::error_code ec;
    fs::remove(runtime_file, ec);
    return staged;
  }();
  if (!bundle) return std::unexpected(bundle.error());

  const fs::path session_path = TRY(service_session_path(env.paths));
  TRY_STATUS(storage::write_private_cache(session_path, token));

  base::Result<StartClashResult> started = [&] {
    auto timer = env.stages.time(std::string(kStageStart));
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
    auto timer = env.stages.time(std::string(kStageNetwork));
    return wait_tun_ready(runtime.endpoint, tun, parsed.dump(), env.network_ready);
  }();
  if (!ready) return std::unexpected(with_stop(env, ready.error()));
  return {};
}

base::Status stop_service_kernel(const HostedKernelEnv& env) {
  auto slot = env.service.service_session;
  std::lock_guard lock(slot->lock);
  TRY(stop_locked(env, slot->session));
  return {};
}

base::Status end_leftover_service_kernel(const HostedKernelEnv& env) {
  auto slot = env.service.service_session;
  std::lock_guard lock(slot->lock);
  if (slot->session) return {};
  if (TRY(stop_locked(env, slot->session))) note("已结束上次运行遗留在后台服务中的内核");
  return {};
}

bool check_service_kernel(const HostedKernelEnv& env) {
  auto slot = env.service.service_session;
  std::shared_ptr<ServiceSession> seen;
  {
    std::lock_guard lock(slot->lock);
    seen = slot->session;
  }
  if (!seen) return false;
  // Asked without the lock, so a stop or a start is never held up by the question.
  auto credentials = ensure_owner_token(env.paths, env.security);
  if (!credentials) return true;
  auto running = hosted_generation(env, *credentials);
  if (!running || (*running && **running == seen->generation)) return true;
  std::lock_guard lock(slot->lock);
  // Replaced or stopped meanwhile: that is the answer now.
  if (slot->session != seen) return slot->session != nullptr;
  auto session_path = service_session_path(env.paths);
  if (!session_path || (session_file_present(*session_path) && !remove_session_file(*session_path))) return true;
  slot->session.reset();
  note("后台服务托管的内核已停止");
  return false;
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

base::Result<std::string> read_core_logs(const CoreLogsEnv& env) {
  if (!hosted_session_free(env.service)) return read_local_core_logs(env.paths, env.log);
  const auto lines = TRY(fetch_hosted_core_logs(env.link, env.paths, env.security));
  std::string text;
  for (std::size_t i = 0; i < lines.size(); ++i) {
    if (i > 0) text += '\n';
    text += lines[i];
  }
  return append_connection_log(std::move(text), env.log);
}

}  // namespace engine::service_ipc
