/*
 * Reports the state of the kernel, whether a service session hosts it or this process runs it as a
 * local child, and stops or hot-switches the local one. Lookups that consult both sources ask the
 * service session first and turn to the local child only without one. The session is copied under
 * its own lock, which is released before local_kernel_lock is taken, so the two are not held
 * together here. local_kernel_state_locked also cleans up an exited child, while the other lookups
 * leave it in place.
 */
#include "engine/engine_state.h"

#include <mutex>

#include <fmt/format.h>

#include "engine/constants.h"
#include "engine/kernel_config.h"

namespace engine {

namespace {

// A kernel is given its text as it is launched; none before.
const std::string& running_config(const KernelChild& kernel) {
  // Static, so the returned reference stays valid after the call.
  static const std::string none;
  return kernel.config ? *kernel.config : none;
}

// dump adds the quotes and escapes, so the result can go into the JSON text as it is; an absent
// value becomes a bare null.
std::string json_text_or_null(const std::optional<std::string>& value) {
  return value ? nlohmann::json(*value).dump() : "null";
}

EngineStatus stopped() { return EngineStatus{}; }

EngineStatus running_local() {
  EngineStatus s;
  s.running = true;
  s.engine = std::string(kEngineName);
  return s;
}

EngineStatus hosted(const ServiceSession& session) {
  EngineStatus s;
  s.running = true;
  s.engine = std::string(kEngineName);
  // Only a hosted kernel gets its mode filled in here; running_local leaves that field at its
  // default.
  s.mode = session.tun ? "tun" : "local";
  s.tun = session.tun;
  s.service_hosted = true;
  return s;
}

}  // namespace

// Doubled braces are literal ones for fmt. An exit code of 0 is written as 0 and a missing one as
// null, so a clean exit differs from no exit.
std::string write_engine_status(const EngineStatus& status) {
  return fmt::format(
      R"({{"running":{},"engine":{},"exitCode":{},"mode":{},"tun":{},"serviceHosted":{},"restarted":{}}})",
      status.running, json_text_or_null(status.engine),
      status.exit_code ? std::to_string(*status.exit_code) : "null", json_text_or_null(status.mode),
      status.tun, status.service_hosted, status.restarted);
}

nlohmann::json engine_status_json(const EngineStatus& status) {
  return nlohmann::json::parse(write_engine_status(status));
}

// Returns a copy, so callers can use the session after the lock is released.
std::optional<ServiceSession> current_service_session(tun_service::Runtime& service) {
  auto slot = service.service_session;
  if (!slot) return std::nullopt;
  std::lock_guard lock(slot->lock);
  if (!slot->session) return std::nullopt;
  return *slot->session;
}

// A signal death follows the shell convention: signal 9 gives 137. With neither a code nor a
// signal the result is -1.
std::int32_t exit_code_of(const base::ExitStatus& status) {
  if (status.code) return *status.code;
  if (status.signal) return 128 + *status.signal;
  return -1;
}

// A zero wait only polls. A failed poll counts as not running, the same as an exit.
bool kernel_child_running(base::Child& child) {
  auto exited = child.wait_for(std::chrono::milliseconds::zero());
  return exited && !*exited;
}

// Safe to call for a child that has already exited: the kill is skipped, but pipes, threads and
// the instance record are still cleaned up.
void stop_kernel_child(KernelChild& kernel) {
  if (!kernel.child.status()) {
    (void)kernel.child.kill();
    (void)kernel.child.wait_for(base::kChildReapLimit);
  }
  kernel.child.close_stdin();
  // The readers end once the kernel's pipes close, the feeder once its input is gone.
  for (auto& t : kernel.threads)
    if (t.joinable()) t.join();
  kernel.threads.clear();
  kernel.owner.reset();
  // The record is removed only once an exit status is known; if the kill or the bounded wait did
  // not end the child, the record stays.
  if (kernel.instance_record && kernel.child.status()) {
    std::error_code ec;
    std::filesystem::remove(*kernel.instance_record, ec);
    kernel.instance_record.reset();
  }
}

// The caller must hold local_kernel_lock. The exit code is reported once: the call that notices
// the exit also discards the kernel, so the next one returns a plain stopped state.
base::Result<EngineStatus> local_kernel_state_locked(engine::Runtime& engine) {
  if (!engine.local_kernel) return stopped();
  auto exited = engine.local_kernel->child.wait_for(std::chrono::milliseconds::zero());
  if (!exited) return std::unexpected(exited.error());
  if (*exited) {
    EngineStatus s = stopped();
    s.exit_code = exit_code_of(**exited);
    stop_kernel_child(*engine.local_kernel);
    engine.local_kernel.reset();
    return s;
  }
  return running_local();
}

base::Result<EngineStatus> local_kernel_state(engine::Runtime& engine) {
  std::lock_guard lock(engine.local_kernel_lock);
  return local_kernel_state_locked(engine);
}

base::Result<EngineStatus> engine_runtime_state(engine::Runtime& engine, tun_service::Runtime& service) {
  if (auto session = current_service_session(service)) return hosted(*session);
  return local_kernel_state(engine);
}

// Keeps four failures apart: no kernel, a failed poll, an exited kernel and one without a
// controller. An exited kernel is not discarded here, so local_kernel_state can still report its
// exit code.
base::Result<ControllerEndpoint> kernel_controller(engine::Runtime& engine, tun_service::Runtime& service) {
  if (auto session = current_service_session(service)) return session->endpoint;
  std::lock_guard lock(engine.local_kernel_lock);
  if (!engine.local_kernel) return base::fail(std::string(kKernelNotRunning));
  auto exited = engine.local_kernel->child.wait_for(std::chrono::milliseconds::zero());
  if (!exited) return std::unexpected(exited.error());
  if (*exited) return base::fail(std::string(kKernelExited));
  if (!engine.local_kernel->endpoint) return base::fail(std::string(kKernelWithoutController));
  return *engine.local_kernel->endpoint;
}

// An empty optional means that no kernel is running; a running local kernel without an owner is an
// error instead.
base::Result<std::optional<KernelNetworkOwner>> kernel_network_owner(engine::Runtime& engine,
                                                                      tun_service::Runtime& service) {
  if (auto session = current_service_session(service))
    return KernelNetworkOwner{session->config, session->owner, session->tun, true};
  std::lock_guard lock(engine.local_kernel_lock);
  if (engine.local_kernel && kernel_child_running(engine.local_kernel->child)) {
    if (!engine.local_kernel->owner) return base::fail(std::string(kKernelWithoutOwner));
    return KernelNetworkOwner{running_config(*engine.local_kernel), engine.local_kernel->owner, false, false};
  }
  return std::optional<KernelNetworkOwner>();
}

base::Result<bool> hot_switch_local_kernel(engine::Runtime& engine, const std::string& config,
                                           const HotSwitchConfig& hot_switch_config) {
  // Held across the callback, so the kernel cannot be discarded or its text changed between
  // comparing the configurations and recording the new one.
  std::lock_guard lock(engine.local_kernel_lock);
  auto& kernel = engine.local_kernel;
  if (!kernel || !kernel_child_running(kernel->child) || !kernel->endpoint) return false;
  bool applied = TRY(hot_switch_config(*kernel->endpoint, running_config(*kernel), config));
  // Recorded only after a successful switch, so the next call compares against the text last
  // applied.
  if (applied) kernel->config = share_config_text(config);
  return applied;
}

base::Result<nlohmann::json> core_runtime(engine::Runtime& engine, tun_service::Runtime& service) {
  auto status = TRY(engine_runtime_state(engine, service));
  return engine_status_json(status);
}

}  // namespace engine
