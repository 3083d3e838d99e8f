#pragma once
// The tool's view of the service manager: open the manager, open one service, query its state,
// send it the stop control, delete it. Handles close when their objects go, so a caller that
// declares them in the order it opens them closes them last opened first.
#include <cstdint>
#include <filesystem>
#include <memory>
#include <string_view>

#include "tools/stale-service-sweep/failure.h"

namespace sweep {

enum class ServiceState : std::uint32_t {
  kStopped = 1,
  kStartPending = 2,
  kStopPending = 3,
  kRunning = 4,
};

class ServiceHandle {
 public:
  virtual ~ServiceHandle() = default;
  virtual Result<ServiceState> query_state() = 0;
  // The stop control: 1062 when the service is not running, 1061 while it is starting or stopping.
  virtual Status stop() = 0;
  virtual Status remove() = 0;
};

class ServiceManagerHandle {
 public:
  virtual ~ServiceManagerHandle() = default;
  // 1060 when no service of that name exists (names compare without regard to ASCII case).
  virtual Result<std::unique_ptr<ServiceHandle>> open_service(std::string_view name) = 0;
};

class ServiceControl {
 public:
  virtual ~ServiceControl() = default;
  // The local machine's manager with full access.
  virtual Result<std::unique_ptr<ServiceManagerHandle>> open_manager() = 0;
};

// The service table the client's platform layer keeps: `services.json` in the platform state root
// (one JSON object, member `services`: an array of {name, binary_path, account, display_name,
// state, process_id, exit_code}), changed under `services.json.lock`. There is no service process
// to signal here: the stop control marks the entry STOP_PENDING, and the service's host, which
// watches its entry, reports STOPPED once it has ended.
std::unique_ptr<ServiceControl> make_table_service_control(std::filesystem::path state_root);

}  // namespace sweep
