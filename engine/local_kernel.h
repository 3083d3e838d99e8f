#pragma once
// Starting the kernel as a child of the client: the configuration goes in on standard input, the
// output into `runtime.log`, and the slot of the engine state only ever holds a kernel that came
// up completely (controller answering, line selected). A start that fails after the process was
// launched ends that process again. The stored configuration is put in place after the start has
// answered, and only for a kernel that came up (engine/config_save.h).
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "base/result.h"
#include "base/runtime.h"
#include "engine/connection_log.h"
#include "engine/engine_state.h"
#include "engine/kernel_config.h"
#include "engine/kernel_files.h"
#include "engine/kernel_log.h"
#include "engine/lifecycle.h"
#include "engine/network_owner.h"
#include "engine/readiness.h"
#include "engine/stage_timer.h"
#include "engine/state_objects.h"
#include "platform/child_processes.h"
#include "platform/locks.h"
#include "platform/paths.h"

namespace engine {

inline constexpr std::string_view kServiceKernelRunning = "已有服务内核运行，请先停止";
inline constexpr std::string_view kKernelAlreadyRunning = "已有内核运行，请先停止";
inline constexpr std::string_view kKernelStdoutMissing = "无法读取内核标准输出";
inline constexpr std::string_view kKernelStderrMissing = "无法读取内核错误输出";
inline constexpr std::string_view kKernelDiedStarting = "启动失败，请查看日志";
inline constexpr std::string_view kStartIntegrityStage = "内核完整性检查";
inline constexpr std::string_view kStartTaskFailed = "blocking task did not complete";

// Gives the user's system proxy back (the network layer above the engine does it).
class SystemProxyRelease {
 public:
  virtual ~SystemProxyRelease() = default;
  virtual base::Status release_system_proxy() = 0;
};

// What a local start needs of the rest of the client.
struct LocalStartEnv {
  engine::Lifecycle& lifecycle;
  engine::Runtime& engine;
  tun_service::Runtime& service;
  const platform::Paths& paths;
  platform::Locks& locks;
  // Starts the kernel tied to the client's life.
  platform::ChildProcesses& processes;
  // A start that keeps the proxy simply does not call it.
  SystemProxyRelease& proxy_release;
  engine::StageTimer& stages = engine::untimed_stages();
  // The embedded kernel record list when empty.
  std::string record_list = {};
  // Test and run both get env_add (tests script the stand-in kernel this way).
  ConfigTestOptions test_options = {};
  ClientPorts ports = {};
  WaitLimits readiness = {kControllerReadyLimit, kControllerReadyPollInterval};
  // How long the started kernel's controller may take for each exchange, from start-up on.
  ControllerLimits controller_limits = {};
  // How the log readers are started (tests make it fail).
  StartThread start_log_reader = start_thread;
  // Where a configuration save that failed after its start answered is reported.
  ConnectionLog& log = connection_log();
  // Runs just before a started kernel's configuration is put in place (tests hold it there).
  std::function<void()> before_config_commit = {};
};

struct LocalStartRequest {
  std::string config;
  // The ownership a line switch hands over; acquired here when unset.
  std::shared_ptr<NetworkOwnerGuard> owner = {};
  bool replace = false;
  bool keep_system_proxy = false;
  // `config` as a document, when the caller built it as one: the start writes the kernel's text
  // from it instead of reading `config` again.
  std::optional<nlohmann::json> document = {};
  // The kernel's files as the caller already opened and checked them for this start (the
  // executable is run through the descriptor that was hashed); checked here when unset.
  std::optional<KernelLaunch> launch = {};
};

// Blocking; runs on the blocking pool. Holds the engine state lock throughout.
base::Status start_local_kernel(LocalStartEnv& env, LocalStartRequest request);

// Runs start_local_kernel on the runtime's blocking pool.
base::Task<base::Status> start_local_kernel_async(base::Runtime& runtime, LocalStartEnv& env,
                                                  LocalStartRequest request);

}  // namespace engine
