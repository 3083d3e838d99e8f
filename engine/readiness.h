#pragma once
// Waiting for a fresh kernel: its controller after a local start, its TUN section after a hosted
// start; reading and switching the TUN state of a running kernel, and the TUN switch of a kernel
// hosted by the background service. Everything here blocks.
#include <chrono>
#include <string>
#include <string_view>

#include "base/result.h"
#include "engine/controller.h"
#include "engine/run_constants.h"
#include "engine/state_objects.h"

namespace engine {

inline constexpr std::string_view kControllerStartTimedOut = "内核控制接口启动超时，请查看日志";
inline constexpr std::string_view kTunStateUnverifiable = "内核未返回可验证的 TUN 状态";
inline constexpr std::string_view kTunRequestIncomplete = "TUN 设置请求未完成，实际状态需要核实";
inline constexpr std::string_view kTunStatusPrefix = "TUN 设置接口返回 ";
inline constexpr std::string_view kTunStateNotApplied = "内核未应用请求的 TUN 状态";
inline constexpr std::string_view kTunConfigInvalid = "TUN 配置无效";
inline constexpr std::string_view kTunNotReady = "内核未完成 TUN 初始化，请查看内核日志";
inline constexpr std::string_view kServiceKernelNotRunning = "服务内核未运行";
inline constexpr std::string_view kTunRestored = "；已恢复原 TUN 状态";
inline constexpr std::string_view kTunRestoreFailed = "；恢复原 TUN 状态失败：";
inline constexpr std::string_view kServiceStateUnavailable = "服务状态不可用";
inline constexpr std::string_view kKernelGoneDuringSwitch = "切换期间内核已退出";
inline constexpr std::string_view kRuntimeConfigInvalid = "运行配置无效";

struct WaitLimits {
  std::chrono::milliseconds limit;
  std::chrono::milliseconds poll = kReadinessPollInterval;
};

// The first GET /version that succeeds, within `limits` (the last request may start just before
// the limit and take its own 2 s).
base::Status wait_controller_ready(const ControllerEndpoint& endpoint,
                                   WaitLimits limits = {kControllerReadyLimit, kControllerReadyPollInterval});

base::Result<bool> read_tun_state(const ControllerEndpoint& endpoint);
// PATCHes the TUN switch and reads it back.
base::Status apply_tun_state(const ControllerEndpoint& endpoint, bool enable);

// Until the kernel reports TUN as `enable` with the configuration's "mtu" and "auto-route".
base::Status wait_tun_ready(const ControllerEndpoint& endpoint, bool enable, std::string_view config,
                            WaitLimits limits = {kTunReadyLimit});

// Turns TUN on or off on the kernel hosted by the background service and brings the stored
// session in line. The caller holds ConnectionGate.
base::Status switch_hosted_tun(tun_service::Runtime& service, bool enable);

}  // namespace engine
