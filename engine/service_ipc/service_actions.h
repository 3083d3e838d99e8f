#pragma once
// Installing, updating and removing the background service, and preparing it before a start
// that needs it. Every action ends with a fresh status, which also replaces the cached one.
#include <atomic>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "base/gate.h"
#include "base/result.h"
#include "base/runtime.h"
#include "engine/service_ipc/service_status.h"
#include "engine/stage_timer.h"
#include "platform/elevation.h"
#include "platform/paths.h"
#include "platform/system_programs.h"

namespace engine::service_ipc {

inline constexpr std::string_view kKernelDirInvalid = "内核目录无效";
inline constexpr std::string_view kUninstallFailed = "后台服务卸载失败";
inline constexpr std::string_view kUnsupportedAction = "不支持的服务操作";
inline constexpr std::string_view kExitingText = "客户端正在退出，已取消启动";
inline constexpr std::string_view kStageInstall = "安装或更新后台服务";
inline constexpr std::string_view kInstallPromptSuffix = " 服务安装";
inline constexpr std::string_view kDefaultProductName = "客户端";
// The kernel files the installer copies, in this order.
inline constexpr std::string_view kInstalledKernelFiles[] = {"pelk.exe", "libcronet.dll", "wintun.dll"};

struct ServiceActionEnv {
  const platform::Paths& paths;
  platform::SystemPrograms& programs;
  platform::Elevation& elevation;
  std::optional<std::string> product_name;
  // Required: stops the engine before the service goes away.
  std::function<base::Status()> stop_engine;
  // Required: the status after an action.
  ReadinessJob readiness;
  // The embedded component manifest when empty.
  std::string manifest = {};
};

// Blocking: "register", "unregister" or "open-settings".
base::Result<ServiceStatus> run_service_action(const ServiceActionEnv& env, std::string_view action);

// Serialised with every connection operation through `connection_gate`; a success replaces the
// cached status.
base::Task<base::Result<ServiceStatus>> perform_service_action(base::Runtime& runtime, base::Gate& connection_gate,
                                                               ServiceStatusCache cache,
                                                               std::shared_ptr<const ServiceActionEnv> env,
                                                               std::string action);

struct PrepareServiceEnv {
  base::Runtime& runtime;
  base::Gate& prepare_gate;
  base::Gate& connection_gate;
  const std::atomic<bool>& exiting;
  ServiceStatusCache cache;
  std::shared_ptr<const ServiceActionEnv> actions;
  // Times the installation on the start-up log.
  StageTimer& stages;
};

// Installs or updates the service when the cached status asks for it (an installation only when
// `required`); answers the status when it is ready, or not installed and not required, else its
// message as the error.
base::Task<base::Result<ServiceStatus>> prepare_service_for_startup(std::shared_ptr<const PrepareServiceEnv> env,
                                                                    bool required);

}  // namespace engine::service_ipc
