#pragma once
// The application-wide state objects with their initial values. Each is created before the
// application is built and lives until the process ends. The owning subsystem named beside each
// one defines the types its slots hold.
//
// Lock order: ConnectionGate, then the Account locks; AdvancedGate before the engine lock
// (engine::Runtime::local_kernel), and the engine lock before ProxyRuntime.
#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <shared_mutex>
#include <string>

#include "base/gate.h"

namespace updates {
struct Update;
struct DownloadHandle;
}  // namespace updates

namespace engine {
struct ServiceStatus;
struct ServiceSession;
struct KernelChild;
struct TrafficSample;
}  // namespace engine

namespace app {

// Owned by the shell: whether the process is on its way out.
struct Lifecycle {
  std::atomic<bool> exiting{false};
};

// Owned by advanced settings: serialises loading and saving them. Guards no data.
struct AdvancedGate {
  std::mutex lock;
};

// Owned by updates.
struct Updates {
  std::mutex pending_update_lock;
  std::shared_ptr<const updates::Update> pending_update;  // none
  std::mutex download_handle_lock;
  std::shared_ptr<updates::DownloadHandle> download_handle;  // none
  std::atomic<bool> task_running{false};
  std::atomic<bool> force_update{false};
};

// Owned by the account module.
struct Account {
  // Taken by lock_account around changes of the sign-in.
  std::mutex session_lock;
  std::optional<std::string> session;  // guarded by session_lock
  // Read by current_session_token.
  std::shared_mutex session_token_lock;
  std::optional<std::string> session_token;  // guarded by session_token_lock
};

// Owned by nodes: serialises every operation that starts, switches, stops or reports the
// connection. The status monitor only tries it.
struct ConnectionGate {
  base::Gate gate;
};

// Owned by startup: the background service's status cache and the preparation gate.
struct Startup {
  base::Gate status_cache_gate;
  std::shared_ptr<const engine::ServiceStatus> status_cache;  // guarded by status_cache_gate
  base::Gate prepare_gate;
};

// Owned by the kernel controller client: the previous traffic sample for transfer rates.
struct Telemetry {
  std::mutex last_sample_lock;
  std::shared_ptr<const engine::TrafficSample> last_sample;  // none
};

// Owned by proxy control: serialises reading, changing and restoring the system proxy.
struct ProxyRuntime {
  std::mutex lock;
};

// Owned by latency tests.
struct ProbeRuntime {
  std::atomic<std::uint64_t> generation{0};
  std::atomic<bool> shut_down{false};
};

}  // namespace app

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

struct Runtime {
  std::mutex local_kernel_lock;
  std::shared_ptr<KernelChild> local_kernel;  // empty; guarded by local_kernel_lock
};

}  // namespace engine

namespace proxy_guard {

struct GuardState {
  std::uint64_t generation = 0;
  bool enabled = false;
  bool stopped = false;
  bool check_requested = false;
};

struct Shared {
  base::Notify wake;
  std::mutex guard_state_lock;
  GuardState guard_state;  // guarded by guard_state_lock
};

struct Runtime {
  std::shared_ptr<Shared> shared = std::make_shared<Shared>();
};

}  // namespace proxy_guard
