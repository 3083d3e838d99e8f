#pragma once
// Connecting a line: from the user's request to a running kernel that carries the machine's
// traffic, and switching the route mode and TUN on the running connection.
//
// A connect runs entirely under ConnectionGate. It decides between nothing to change (the running
// kernel already runs an equivalent configuration), handing the running kernel the new line
// through its controller, and a full switch (stop the old kernel keeping the network settings,
// wait for its ports, start the new one). Any failure after the kernel began to change restores
// the previous connection; the system proxy is left as it was.
#include <atomic>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "base/clock.h"
#include "base/result.h"
#include "base/runtime.h"
#include "engine/engine_state.h"
#include "engine/engine_stop.h"
#include "engine/lifecycle.h"
#include "engine/local_kernel.h"
#include "engine/stage_timer.h"
#include "engine/state_objects.h"
#include "lines/airport_rules.h"
#include "lines/automatic.h"
#include "lines/connection_policy.h"
#include "lines/current_line.h"
#include "lines/latency.h"
#include "lines/native_entries.h"
#include "lines/rule_source.h"
#include "network/state_objects.h"
#include "updates/state.h"
#include "settings/advanced_settings.h"
#include "settings/advanced_store.h"

namespace network {
class SystemProxy;
}

namespace lines {

inline constexpr std::string_view kEngineAnswer = "pelk";
inline constexpr std::string_view kModeInvalidText = "连接模式无效";
inline constexpr std::string_view kNativePrepareFailedText = "准备原生线路配置失败";
inline constexpr std::string_view kHotUpdateTaskText = "线路热更新任务未完成";
inline constexpr std::string_view kStopOldKernelText = "停止原内核失败";
inline constexpr std::string_view kWaitPortsText = "等待原内核释放端口失败";
inline constexpr std::string_view kHostedStartTaskText = "服务内核启动未完成";
inline constexpr std::string_view kPreflightTaskText = "连接配置校验未完成";
inline constexpr std::string_view kRestoreTaskText = "恢复连接任务失败";
inline constexpr std::string_view kProxyServiceTaskText = "读取系统网络服务失败";
inline constexpr std::string_view kProxyReleaseTaskText = "恢复系统代理失败";
inline constexpr std::string_view kCurrentLineTaskText = "读取当前线路失败";
inline constexpr std::string_view kKernelRequiredText = "请先启动线路内核";
inline constexpr std::string_view kTunSwitchTaskText = "TUN 切换未完成";
inline constexpr std::string_view kTunKeptSuffix = "；TUN 状态已保留";
inline constexpr std::string_view kBuildTaskText = "blocking task did not complete";
inline constexpr std::string_view kCleanupSkippedPrefix = "route switch: retired connection cleanup skipped: ";
inline constexpr std::string_view kBuildStage = "生成线路配置";
inline constexpr std::string_view kStopStage = "停止旧内核及等待端口";
inline constexpr std::string_view kProxyService = "current-user";

// The background service's status as connecting reads it.
struct ServiceState {
  std::string state;  // checking, unavailable, needsUpdate, ready, notInstalled
  bool ready = false;
  std::string message;
};

// The kernel hosted by the background service, as connecting drives it. The service link fills
// it; until then NoBackgroundService reports the service as not installed, which keeps every
// connection on a local kernel.
class HostedKernel {
 public:
  virtual ~HostedKernel() = default;
  // The cached service status.
  virtual base::Result<ServiceState> service_status() = 0;
  // The configuration with the TUN section for `settings`, switched to `enable`.
  virtual base::Result<std::string> set_config_tun(std::string_view config, const settings::Settings& settings,
                                                   bool enable) = 0;
  // Blocking: offers the hosted kernel the configuration in place; false when it needs a restart.
  virtual base::Result<bool> hot_update(const std::string& config) = 0;
  // Blocking: starts the hosted kernel, handing it the network ownership of the replaced kernel.
  virtual base::Status start(const std::string& config, std::shared_ptr<engine::NetworkOwnerGuard> owner) = 0;
  // Blocking: switches TUN on the hosted kernel in place.
  virtual base::Status switch_tun(bool enable) = 0;
};

inline constexpr std::string_view kServiceNotInstalledText = "后台服务未安装";

class NoBackgroundService final : public HostedKernel {
 public:
  base::Result<ServiceState> service_status() override {
    return ServiceState{"notInstalled", false, std::string(kServiceNotInstalledText)};
  }
  base::Result<std::string> set_config_tun(std::string_view, const settings::Settings&, bool) override {
    return base::fail(std::string(kServiceNotInstalledText));
  }
  base::Result<bool> hot_update(const std::string&) override { return false; }
  base::Status start(const std::string&, std::shared_ptr<engine::NetworkOwnerGuard>) override {
    return base::fail(std::string(kServiceNotInstalledText));
  }
  base::Status switch_tun(bool) override { return base::fail(std::string(kServiceNotInstalledText)); }
};

// Developer diagnostics, such as the retired-connection clean-up's notices.
class DiagnosticSink {
 public:
  virtual ~DiagnosticSink() = default;
  virtual void note(std::string_view line) = 0;
};

// Writes each notice as a line on standard error.
DiagnosticSink& standard_error_diagnostics();

struct ConnectDeps {
  base::Runtime& runtime;
  engine::ConnectionGate& gate;
  engine::Lifecycle& lifecycle;
  engine::Runtime& engine;
  tun_service::Runtime& service;
  // Local kernel starts (the switch hands over the ownership and keeps the system proxy).
  engine::LocalStartEnv& start;
  // Stopping the old kernel with the network settings kept, and the rollback without a kernel.
  engine::EngineStopEnv& stop;
  network::SystemProxy& proxy;
  proxy_guard::Shared& guard;
  const platform::Paths& paths;
  // The operator's subscription-refresh address, which marks the account subscription.
  std::string refresh_address;
  CurrentLineSlot& current_line;
  AutomaticMembers& automatic;
  HostedKernel& hosted;
  // Fills the native line entries just before the configuration is tested and started.
  NativeLineEntries& native;
  settings::SettingsSource& settings;
  RuleApplier& rules;
  LatencyInterrupt& latency;
  // Its force flag is set while a forced client update waits to be installed.
  const updates::Updates& updates;
  PolicyReader& policy = process_policy_reader();
  engine::StageTimer& stages = engine::untimed_stages();
  DiagnosticSink& diagnostics = standard_error_diagnostics();
  const base::Clock& clock = base::system_clock();
  std::atomic<std::uint64_t>& generation = engine::connection_generation();
};

// Three-state flags: not given, false, true.
struct ConnectRequest {
  std::string id = {};
  std::optional<std::string> mode = {};
  std::optional<bool> system_proxy = {};
  std::optional<bool> tun = {};
  std::optional<bool> refresh_only = {};
  std::optional<bool> apply_settings = {};
  bool initialize = false;
};

// Answers the engine name.
base::Task<base::Result<std::string>> connect_line(ConnectDeps& deps, ConnectRequest request);

// Whether two configurations are the same apart from the controller keys.
bool same_kernel_config(std::string_view a, std::string_view b);
bool same_kernel_document(std::string_view a, const base::json::Json& b);

// "切换未完成：{E}；已恢复原连接" or "切换未完成：{E}；恢复原连接失败：{R}".
std::string describe_switch_failure(std::string_view error, const base::Status& rollback);

// The running kernel and the engine's status, read on the blocking pool (the engine lock may be
// held for seconds and is never waited for on the runtime's workers).
base::Task<base::Result<std::optional<engine::KernelNetworkOwner>>> read_running_kernel(ConnectDeps& deps);
base::Task<base::Result<engine::EngineStatus>> read_engine_state(ConnectDeps& deps);

// The steps connecting shares with the route-mode switches. The caller holds ConnectionGate.
// `document`, when given, is `config` as built; a local start writes the kernel's text from it.
// `kernel`, when given, is the kernel as the preflight checked it: a local start runs that very
// file without hashing it again.
base::Task<base::Status> switch_kernel(ConnectDeps& deps, std::string config,
                                       std::shared_ptr<engine::NetworkOwnerGuard> owner, bool hosted,
                                       std::optional<base::json::Json> document = std::nullopt,
                                       std::optional<engine::KernelLaunch> kernel = std::nullopt);
// The kernel's own test of `config` before a full switch, with `kernel` when it is set (checked
// already), else with the kernel checked here and left in `kernel` for the start.
base::Task<base::Status> check_switch_config(ConnectDeps& deps, std::string config, bool hosted,
                                             std::optional<engine::KernelLaunch>& kernel);
base::Task<base::Status> restore_previous_connection(ConnectDeps& deps,
                                                     std::optional<engine::KernelNetworkOwner> previous);
base::Task<base::Status> set_line_system_proxy(ConnectDeps& deps, bool enable);

// Route mode and TUN on the running connection; the caller holds ConnectionGate. The TUN switch
// answers whether the kernel was replaced by a new process.
base::Task<base::Result<bool>> switch_tun_for_line(ConnectDeps& deps, bool enable);
base::Task<base::Status> switch_system_proxy_for_line(ConnectDeps& deps, bool enable);

}  // namespace lines
