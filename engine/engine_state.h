#pragma once
// The engine state: which kernel runs (a kernel hosted by the background service takes precedence
// over the local child), how to reach its controller, who holds the network ownership for it,
// and the `EngineStatus` record.
//
// Every operation here is blocking and takes the engine state lock (engine::Runtime's
// local_kernel_lock) only after the service session lock has been taken and released.
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#include "base/process.h"
#include "base/result.h"
#include "engine/controller.h"
#include "engine/state_objects.h"
#include "platform/locks.h"

namespace engine {

inline constexpr std::string_view kKernelStateUnavailable = "内核状态不可用";
inline constexpr std::string_view kKernelNotRunning = "内核未运行";
inline constexpr std::string_view kKernelExited = "内核已退出";
inline constexpr std::string_view kKernelWithoutController = "当前内核没有控制接口";
inline constexpr std::string_view kKernelWithoutOwner = "当前内核缺少网络所有权";

// The locked `corvane-network-owner.lock`; the ownership lasts while any reference lives.
struct NetworkOwnerGuard {
  std::unique_ptr<platform::LockHandle> lock;
};

// A kernel hosted by the background service.
struct ServiceSession {
  ControllerEndpoint endpoint;
  std::string config;  // its runtime configuration
  std::string token;
  std::uint64_t generation = 0;
  std::shared_ptr<NetworkOwnerGuard> owner;
  bool tun = false;
};

// The local kernel slot's content.
struct KernelChild {
  base::Child child;
  // The runtime configuration it runs, shared with the threads that fed and saved it.
  std::shared_ptr<const std::string> config;
  std::vector<std::thread> threads;    // configuration feeder and log readers
  std::optional<ControllerEndpoint> endpoint;
  std::shared_ptr<NetworkOwnerGuard> owner;
  // The record that names this process to a later start of the client; removed once it ended.
  std::optional<std::filesystem::path> instance_record;
};

struct EngineStatus {
  std::optional<std::int32_t> exit_code;
  std::optional<std::string> engine;
  std::optional<std::string> mode;  // "tun" or "local" for a hosted kernel
  bool running = false;
  bool tun = false;
  bool service_hosted = false;
  bool restarted = false;
  bool operator==(const EngineStatus&) const = default;
};

// The compact JSON text with the keys running, engine, exitCode, mode, tun, serviceHosted,
// restarted in this order (absent values as null).
std::string write_engine_status(const EngineStatus& status);
// The same as a JSON value (for the command bridge, whose objects sort their keys).
nlohmann::json engine_status_json(const EngineStatus& status);

struct KernelNetworkOwner {
  std::string config;
  std::shared_ptr<NetworkOwnerGuard> owner;
  bool tun = false;
  bool hosted = false;
};

// A copy of the hosted kernel's session, or none.
std::optional<ServiceSession> current_service_session(tun_service::Runtime& service);

// A signal ends a process without an exit code; it is reported as 128 + the signal.
std::int32_t exit_code_of(const base::ExitStatus& status);

// True only when the exit query works and says the process still runs.
bool kernel_child_running(base::Child& child);

// Ends the child (killed when still running), waits for it, joins its threads and drops its
// network-ownership reference.
void stop_kernel_child(KernelChild& kernel);

base::Result<EngineStatus> engine_runtime_state(engine::Runtime& engine, tun_service::Runtime& service);
// Engine state lock held by the caller.
base::Result<EngineStatus> local_kernel_state_locked(engine::Runtime& engine);
base::Result<EngineStatus> local_kernel_state(engine::Runtime& engine);
base::Result<ControllerEndpoint> kernel_controller(engine::Runtime& engine, tun_service::Runtime& service);
base::Result<std::optional<KernelNetworkOwner>> kernel_network_owner(engine::Runtime& engine,
                                                                      tun_service::Runtime& service);

// The controller part of a hot switch: (endpoint, old configuration, new configuration) -> whether
// the kernel took the new configuration in place.
using HotSwitchConfig =
    std::function<base::Result<bool>(const ControllerEndpoint&, const std::string&, const std::string&)>;

// Offers a running local kernel `config` in place; false (and no request) when no local kernel
// with a controller runs. The engine state lock is held throughout.
base::Result<bool> hot_switch_local_kernel(engine::Runtime& engine, const std::string& config,
                                           const HotSwitchConfig& hot_switch_config);

// Body of `core_runtime`.
base::Result<nlohmann::json> core_runtime(engine::Runtime& engine, tun_service::Runtime& service);

}  // namespace engine
