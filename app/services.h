#pragma once
// What start-up and exit need of the other subsystems. The program puts each subsystem behind its
// interface (app/program/services.h); the app's tests use the fakes of app/test_fakes.h.
#include <cstdint>
#include <filesystem>
#include <optional>
#include <stop_token>
#include <string>

#include "base/result.h"
#include "base/runtime.h"
#include "engine/data_root.h"

namespace platform {
class Paths;
}

namespace engine {
struct KernelChild;
}

namespace app {

struct AppContext;

// Kernel life cycle and the background service.
class EngineServices {
 public:
  virtual ~EngineServices() = default;
  // Disables the proxy guard, waits for ConnectionGate, cancels latency tests, stops the running
  // kernel (hosted or local) and restores the system proxy. Success means nothing runs and the
  // network settings are back.
  virtual base::Task<base::Status> shutdown_engine() = 0;
  // Locks the local kernel slot; a child held there is killed and waited for, the slot emptied.
  virtual void stop_local_kernel_child() = 0;
  // Fills the service status cache early; the answer is not needed.
  virtual base::Task<void> prefill_service_status() = 0;
  // Enters the kernel's runtime.log into the log read-position table with the file's current
  // metadata, or none when it does not exist.
  virtual void register_kernel_log(const std::filesystem::path& runtime_log) = 0;
};

// An operating-system failure of the repair, as the engine's ownership operations answer it.
using engine::kOsAccessDenied;
using engine::OsError;

// Ownership of the application data root.
class DataRootOwnership {
 public:
  virtual ~DataRootOwnership() = default;
  virtual base::Result<std::string> process_user_sid() = 0;
  // The owner of the owner-only security descriptor built for `sid`.
  virtual base::Result<std::string> owner_only_descriptor_owner(const std::string& sid) = 0;
  // Opens the root for reading its security information (links not followed) and compares its
  // owner with `sid`.
  virtual base::Result<bool> root_owned_by(const std::filesystem::path& root, const std::string& sid) = 0;
  virtual std::expected<void, OsError> set_root_owner(const std::filesystem::path& root,
                                                      const std::string& sid) = 0;
  virtual base::Status rebuild_root(const std::filesystem::path& root, const std::string& sid) = 0;
  virtual base::Status clear_stale_instance_lock(const std::filesystem::path& root,
                                                 const std::string& sid) = 0;
  // Finishes a rebuild that a crash interrupted: what is still in a `<root>.stale-<pid>` beside
  // the root moves into it (the per-account files excepted), and the set-aside folder goes.
  virtual base::Status finish_interrupted_rebuild(const std::filesystem::path& root) = 0;
};

// Proxy guard.
class NetworkServices {
 public:
  virtual ~NetworkServices() = default;
  // The guard loop; ends once the guard is stopped for good.
  virtual base::Task<void> run_proxy_guard() = 0;
};

// Connection policy and latency tests.
class LinesServices {
 public:
  virtual ~LinesServices() = default;
  virtual base::Status load_connection_policy() = 0;
  // Takes the current latency batch out of its slot and, when there was one, stops its test
  // kernel.
  virtual void stop_current_latency_batch() = 0;
};

// The account side: private file store and the native-connection cache.
class OperatorServices {
 public:
  virtual ~OperatorServices() = default;
  virtual std::uint64_t session_epoch() = 0;
  // Runs on a thread of its own at start-up.
  virtual void load_native_connection_cache(std::uint64_t session_epoch) = 0;
  // Loads every stored file of the folder through the private file store, which encrypts plain
  // files left by older versions; the contents are not needed.
  virtual base::Status load_private_cache_dir(const std::filesystem::path& dir) = 0;
  virtual base::Status read_private_cache(const std::filesystem::path& file) = 0;
};

// The tray and the status monitor.
class DesktopServices {
 public:
  virtual ~DesktopServices() = default;
  // Builds the tray menu, registers TrayState and creates the icon.
  virtual base::Status build_tray(AppContext& ctx) = 0;
  // The status monitor loop; runs on a thread of its own until the client exits or `stop` is
  // requested.
  virtual void run_status_monitor(AppContext& ctx, std::stop_token stop) = 0;
};

// What the status monitor reads of the kernel engine.
class KernelStatusView {
 public:
  virtual ~KernelStatusView() = default;
  // Locks the local kernel slot and looks at the child without waiting: the engine name while a
  // child runs, nullopt when none runs (an exited child is reaped and the slot emptied), or the
  // text of a failed look.
  virtual base::Result<std::optional<std::string>> local_kernel_state() = 0;
  // Whether a kernel hosted by the background service runs: while a session exists the service is
  // asked, and a session whose kernel the service no longer hosts is forgotten (as an exited local
  // child is reaped). Blocking.
  virtual bool service_session_active() = 0;
  // Whether `child` has not exited; called with engine::Runtime's local_kernel_lock held.
  virtual bool kernel_child_running(engine::KernelChild& child) = 0;
};

// Giving the user's system proxy back when no kernel runs.
class SystemProxyRestore {
 public:
  virtual ~SystemProxyRestore() = default;
  // Stops the proxy guard, takes ProxyRuntime and restores the settings the recovery record kept
  // from before the takeover. Called with the engine lock held; must not take it.
  virtual base::Status release_system_proxy() = 0;
};

struct Services {
  const platform::Paths& paths;
  EngineServices& engine;
  DataRootOwnership& data_root;
  NetworkServices& network;
  LinesServices& lines;
  OperatorServices& account;
  DesktopServices& desktop;
};

}  // namespace app
