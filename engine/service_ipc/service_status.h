#pragma once
// Whether the background service can host the kernel now, as the front end is told it: the
// status record, how it is computed, and the cache that start-up fills and the status commands
// read and replace.
#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include "base/gate.h"
#include "base/json.h"
#include "base/result.h"
#include "base/runtime.h"
#include "engine/service_ipc/inspection.h"
#include "platform/paths.h"
#include "platform/system_programs.h"

namespace engine {

inline constexpr std::string_view kServiceReadyText = "后台服务已就绪";
inline constexpr std::string_view kServiceInstallText = "请安装或更新后台服务";
inline constexpr std::string_view kServiceStatusReadFailedText = "读取服务状态失败";
inline constexpr std::string_view kServiceStatusTaskText = "blocking task did not complete";

struct ServiceStatus {
  std::string message;
  bool packaged = false;
  bool ready = false;
  bool running = false;
  bool needsApproval = false;
  bool switchProtection = false;  // always false
  ServiceState state = ServiceState::kChecking;
  bool operator==(const ServiceStatus&) const = default;
};

// {"state", "packaged", "ready", "running", "needsApproval", "switchProtection", "message"}.
base::json::OrderedJson encode_service_status(const ServiceStatus& status);

// What the computation needs.
struct ReadinessEnv {
  const platform::Paths& paths;
  const service_ipc::ServiceLink& link;
  platform::SystemPrograms& programs;
  // Whether a kernel hosted for this client runs (a service session exists).
  std::function<bool()> session_running;
  // Empty: the embedded component manifest and kernel records (tests pass their own).
  std::string component_manifest = {};
  std::string kernel_records = {};
};

// Never fails; every failure becomes a state and a message. Blocking.
ServiceStatus service_readiness(const ReadinessEnv& env);

// The status cache of the application's start-up state: a gate over an optional status.
struct ServiceStatusCache {
  base::Gate& gate;
  std::shared_ptr<const ServiceStatus>& slot;  // guarded by gate
};

using ReadinessJob = std::function<ServiceStatus()>;

// The cached status, computed once (on the blocking pool) while the cache is empty; concurrent
// callers wait for that one computation. "读取服务状态失败" when it did not complete.
base::Task<base::Result<ServiceStatus>> service_status_cached(base::Runtime& runtime, ServiceStatusCache cache,
                                                              ReadinessJob readiness);

// A fresh status, which also replaces the cached one.
base::Task<base::Result<ServiceStatus>> refresh_service_status(base::Runtime& runtime, ServiceStatusCache cache,
                                                               ReadinessJob readiness);

}  // namespace engine
