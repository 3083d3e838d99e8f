#pragma once
// The engine's side of start-up and exit: the asynchronous stop, ending the local kernel child at
// the very end, the service status prefill and the kernel log registration. The application puts
// these behind its own start-up, exit and status-monitor seams.
#include <filesystem>
#include <functional>
#include <optional>
#include <string>

#include "base/result.h"
#include "base/runtime.h"
#include "engine/engine_stop.h"
#include "engine/state_objects.h"

namespace engine {

class EngineAppServices final {
 public:
  // `prefill` fills the background service's status cache; required (a missing one is refused
  // here with std::logic_error).
  EngineAppServices(base::Runtime& runtime, ConnectionGate& gate, EngineStopEnv stop,
                    std::function<base::Task<void>()> prefill);

  base::Task<base::Status> shutdown_engine();
  void stop_local_kernel_child();
  base::Task<void> prefill_service_status();
  void register_kernel_log(const std::filesystem::path& runtime_log);

 private:
  base::Runtime& runtime_;
  ConnectionGate& gate_;
  EngineStopEnv stop_;
  std::function<base::Task<void>()> prefill_;
};

// What the status monitor reads of the running kernel.
class EngineKernelStatus final {
 public:
  // `hosted_kernel_running` asks whether the kernel hosted by the background service still runs,
  // forgetting a session whose kernel ended (the service link's look); required.
  EngineKernelStatus(engine::Runtime& engine, tun_service::Runtime& service,
                     std::function<bool()> hosted_kernel_running);

  base::Result<std::optional<std::string>> local_kernel_state();
  bool service_session_active();
  bool kernel_child_running(KernelChild& child);

 private:
  engine::Runtime& engine_;
  tun_service::Runtime& service_;
  std::function<bool()> hosted_kernel_running_;
};

}  // namespace engine
