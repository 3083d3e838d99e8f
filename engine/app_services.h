#pragma once
// The engine's side of start-up and exit: the asynchronous stop, ending the local kernel child at
// the very end, the service status prefill and the kernel log registration.
#include <functional>

#include "app/services.h"
#include "app/state_objects.h"
#include "base/runtime.h"
#include "engine/engine_stop.h"

namespace engine {

class EngineAppServices final : public app::EngineServices {
 public:
  // `prefill` fills the background service's status cache; unset does nothing.
  EngineAppServices(base::Runtime& runtime, engine::ConnectionGate& gate, EngineStopEnv stop,
                    std::function<base::Task<void>()> prefill = {})
      : runtime_(runtime), gate_(gate), stop_(std::move(stop)), prefill_(std::move(prefill)) {}

  base::Task<base::Status> shutdown_engine() override;
  void stop_local_kernel_child() override;
  base::Task<void> prefill_service_status() override;
  void register_kernel_log(const std::filesystem::path& runtime_log) override;

 private:
  base::Runtime& runtime_;
  engine::ConnectionGate& gate_;
  EngineStopEnv stop_;
  std::function<base::Task<void>()> prefill_;
};

// What the status monitor reads of the running kernel.
class EngineKernelStatus final : public app::KernelStatusView {
 public:
  EngineKernelStatus(engine::Runtime& engine, tun_service::Runtime& service) : engine_(engine), service_(service) {}

  base::Result<std::optional<std::string>> local_kernel_state() override;
  bool service_session_active() override;
  bool kernel_child_running(KernelChild& child) override;

 private:
  engine::Runtime& engine_;
  tun_service::Runtime& service_;
};

}  // namespace engine
