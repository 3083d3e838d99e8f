#pragma once
// The kernel hosted by the background service: the hosted start (with the owner token and a
// session token the client proposes), the hosted stop, the hot configuration switch, and the
// hosted kernel's log. A hosted kernel is one `ServiceSession` in tun_service::Runtime; the
// session token also lies in the private file store (`pelk-service-session`), so a client that
// crashed can still stop what it left running.
#include <filesystem>
#include <iosfwd>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "engine/state_objects.h"
#include "base/result.h"
#include "engine/connection_log.h"
#include "engine/engine_state.h"
#include "engine/network_owner.h"
#include "engine/readiness.h"
#include "engine/service_ipc/pipe_client.h"
#include "engine/stage_timer.h"
#include "operator/session.h"
#include "platform/file_security.h"
#include "platform/locks.h"
#include "platform/paths.h"

namespace engine::service_ipc {

inline constexpr std::string_view kSessionFileName = "pelk-service-session";
// The runtime configuration handed to the bundle: it holds the controller secret and line
// credentials, so it is owner-only, named apart from the saved configuration, and removed as soon
// as the bundle has been read from it.
inline constexpr std::string_view kServiceRuntimeFileName = "service-runtime.json";
inline constexpr std::string_view kServiceSessionMissing = "服务会话缺失";
inline constexpr std::string_view kStopFailedJoin = "；停止服务失败：";
inline constexpr std::string_view kHostedKernelNotStopped = "后台服务答复已停止内核，但内核仍在运行";
inline constexpr std::string_view kStageBundle = "准备服务运行配置";
inline constexpr std::string_view kStageStart = "服务启动内核";
inline constexpr std::string_view kStageNetwork = "确认内核网络配置";

struct HostedKernelEnv {
  const platform::Paths& paths;
  platform::FileSecurity& security;
  platform::Locks& locks;
  const ServiceLink& link;
  tun_service::Runtime& service;
  // The process's sign-in: a hosted start refuses without a signed-in session.
  const op::Session& session;
  // Times the stages of a hosted start.
  StageTimer& stages = untimed_stages();
  ClientPorts ports = {};
  WaitLimits network_ready = {kTunReadyLimit};
  // How long the hosted kernel's controller may take for each exchange, from start-up on.
  ControllerLimits controller_limits = {};
  // The bundle's notes about providers left to the kernel; unset: standard error.
  std::ostream* warnings = nullptr;
  // The embedded kernel record list when empty.
  std::string record_list = {};
};

// The application data directory joined with "pelk-service-session".
base::Result<std::filesystem::path> service_session_path(const platform::Paths& paths);

// Blocking. `owner` is the network ownership a line switch hands over; acquired when empty.
base::Status start_service_kernel(const HostedKernelEnv& env, const std::string& config,
                                  std::shared_ptr<NetworkOwnerGuard> owner = {});

// Blocking. Succeeds also when no hosted kernel was known. The session stays until the service
// confirmed the stop (and its status no longer shows the kernel) and the session file is gone. A
// session whose service is not installed or stopped is dropped with a line in the connection log,
// and so is one an earlier run left for a service that cannot be reached: neither may block the
// stop of the local kernel or the quit.
base::Status stop_service_kernel(const HostedKernelEnv& env);

// Blocking; at start, before any command can connect. The kernel a killed earlier run left hosted
// in the service (its session token in the session file) would keep the client's port, and its
// TUN adapter the machine's traffic, while the client knows of no kernel: the service is asked to
// stop it, as stop_service_kernel stops a session found only in the file. It cannot be taken back
// instead: its controller's secret died with that run. Nothing to do without a session file.
base::Status end_leftover_service_kernel(const HostedKernelEnv& env);

// Blocking; the status monitor's look at the hosted kernel. Whether a hosted kernel runs: a
// session whose kernel the service no longer hosts (or whose service is not installed or stopped)
// is forgotten, as an exited local child is reaped. A service that does not answer keeps the
// session.
bool check_service_kernel(const HostedKernelEnv& env);

// Blocking. False (and no request) without a hosted kernel.
base::Result<bool> switch_service_config(const HostedKernelEnv& env, const std::string& config);

// The hosted kernel's recent output lines. Blocking.
base::Result<std::vector<std::string>> fetch_hosted_core_logs(const ServiceLink& link, const platform::Paths& paths,
                                                              platform::FileSecurity& security);

struct CoreLogsEnv {
  const platform::Paths& paths;
  tun_service::Runtime& service;
  const ServiceLink& link;
  platform::FileSecurity& security;
  const ConnectionLog& log = connection_log();
};

// The kernel log as the log screen shows it: the hosted kernel's recent lines while the service
// hosts it, otherwise the local log's tail; the connection log after either. Blocking. Never waits
// for the service session: while a hosted start, stop or switch holds it, the local file is read.
base::Result<std::string> read_core_logs(const CoreLogsEnv& env);

}  // namespace engine::service_ipc
