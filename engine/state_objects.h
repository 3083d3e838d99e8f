#pragma once
// The engine's state objects: created once by the application and shared with the subsystems
// above. Where each state object lives and the lock order: docs/architecture.md.
#include <memory>
#include <mutex>

#include "base/gate.h"

namespace engine {
struct ServiceSession;
struct KernelChild;
class ConfigSave;
struct TrafficSample;
}  // namespace engine

namespace engine {

// Serialises every operation that starts, switches, stops or reports the connection. The status
// monitor only tries it.
struct ConnectionGate {
  base::Gate gate;
};

// The kernel controller client's previous traffic sample, for transfer rates.
struct Telemetry {
  std::mutex last_sample_lock;
  std::shared_ptr<const engine::TrafficSample> last_sample;  // none
};

}  // namespace engine

namespace tun_service {

// The kernel session hosted by the background service, shared with the tasks that use it.
struct SessionSlot {
  std::mutex lock;
  std::shared_ptr<engine::ServiceSession> session;  // none
};

struct Runtime {
  std::shared_ptr<SessionSlot> service_session = std::make_shared<SessionSlot>();
};

}  // namespace tun_service

namespace engine {

// The engine lock and the local kernel slot it guards.
struct Runtime {
  std::mutex local_kernel_lock;
  std::shared_ptr<KernelChild> local_kernel;  // empty; guarded by local_kernel_lock
  // The save of the last started kernel's configuration, which may still be under way after its
  // start answered (engine/config_save.h); guarded by local_kernel_lock.
  std::shared_ptr<ConfigSave> config_save;
};

}  // namespace engine
