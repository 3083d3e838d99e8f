#pragma once
// The service manager: a machine-wide table of services with their state, process id and
// account. The background service registers itself here and reports its state; the client
// queries it (status with the process id, configuration with the account).
#include <cstdint>
#include <filesystem>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "platform/sys_error.h"

namespace platform {

enum class ServiceState : std::uint32_t {
  kStopped = 1,
  kStartPending = 2,
  kStopPending = 3,
  kRunning = 4,
};

struct ServiceStatus {
  ServiceState state = ServiceState::kStopped;
  std::uint32_t process_id = 0;  // 0 unless running
  std::uint32_t exit_code = 0;
  bool operator==(const ServiceStatus&) const = default;
};

struct ServiceConfig {
  std::string binary_path;
  std::string account;  // e.g. "LocalSystem"
  std::string display_name;
  bool operator==(const ServiceConfig&) const = default;
};

class ServiceManager {
 public:
  virtual ~ServiceManager() = default;
  // Service names compare without regard to ASCII case; a missing one fails with 1060.
  virtual SysResult<ServiceStatus> query_status(std::string_view name) = 0;
  virtual SysResult<ServiceConfig> query_config(std::string_view name) = 0;
  // Fails with 1073 when the name is taken.
  virtual SysStatus create_service(std::string_view name, const ServiceConfig& config) = 0;
  virtual SysStatus delete_service(std::string_view name) = 0;
  // What the service host reports about itself: the background service calls it from its own
  // process (start pending, running, stopped). On Windows only that process may report.
  virtual SysStatus set_status(std::string_view name, const ServiceStatus& status) = 0;
  virtual SysResult<std::vector<std::string>> list() = 0;
};

// A JSON file replaced atomically on every change, read afresh on every query.
std::unique_ptr<ServiceManager> make_file_service_manager(std::filesystem::path file);

#ifdef _WIN32
// The service control manager. `set_status` works only in the process the service runs in.
std::unique_ptr<ServiceManager> make_windows_service_manager();
#endif

// The name of a state as `sc query` prints it ("RUNNING").
std::string service_state_name(ServiceState state);
// The output of `sc query NAME` for a registered service, in the Windows tool's layout.
std::string format_sc_query(std::string_view name, const ServiceStatus& status);

}  // namespace platform
