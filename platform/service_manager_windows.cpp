#include <windows.h>

#include <map>
#include <mutex>

#include "base/text.h"
#include "base/win32.h"
#include "platform/service_manager.h"

namespace platform {
namespace {

using base::win::narrow;
using base::win::wide;

std::unexpected<SysError> last_fail() { return sys_fail(::GetLastError()); }

class ScHandle {
 public:
  explicit ScHandle(SC_HANDLE h = nullptr) : h_(h) {}
  ScHandle(ScHandle&& other) noexcept : h_(std::exchange(other.h_, nullptr)) {}
  ScHandle(const ScHandle&) = delete;
  ScHandle& operator=(const ScHandle&) = delete;
  ~ScHandle() {
    if (h_) ::CloseServiceHandle(h_);
  }
  SC_HANDLE get() const { return h_; }
  explicit operator bool() const { return h_ != nullptr; }

 private:
  SC_HANDLE h_;
};

SysResult<ScHandle> open_manager(DWORD access) {
  ScHandle scm(::OpenSCManagerW(nullptr, nullptr, access));
  if (!scm) return last_fail();
  return scm;
}

SysResult<ScHandle> open_service(std::string_view name, DWORD access) {
  auto scm = TRY(open_manager(SC_MANAGER_CONNECT));
  ScHandle service(::OpenServiceW(scm.get(), wide(name).c_str(), access));
  if (!service) return last_fail();
  return service;
}

// The system runs a service's binary path as a command line: an unquoted path with a space would
// let "C:\Program.exe" stand in for "C:\Program Files\...". A path that is not quoted already (a
// quoted one may carry arguments) is stored quoted, and read back as it was given.
std::string command_line_of(const std::string& binary_path) {
  if (binary_path.find(' ') == std::string::npos || binary_path.starts_with('"')) return binary_path;
  return "\"" + binary_path + "\"";
}

std::string binary_path_of(const std::string& command_line) {
  if (command_line.size() >= 2 && command_line.front() == '"' && command_line.back() == '"' &&
      command_line.find('"', 1) == command_line.size() - 1 && command_line.find(' ') != std::string::npos)
    return command_line.substr(1, command_line.size() - 2);
  return command_line;
}

// The status handles of the services this process hosts, by lower-case name. A handle is valid
// for the life of the process (the system gives no call to release it).
struct HostedServices {
  std::mutex mu;
  std::map<std::string, SERVICE_STATUS_HANDLE> handles;
};

HostedServices& hosted() {
  static HostedServices services;
  return services;
}

// The service control manager asks the host to report its state; the other controls are not
// accepted (the status reported lists none), so they are refused.
DWORD WINAPI control_handler(DWORD control, DWORD, void*, void*) {
  return control == SERVICE_CONTROL_INTERROGATE ? NO_ERROR : ERROR_CALL_NOT_IMPLEMENTED;
}

class WindowsServiceManager final : public ServiceManager {
 public:
  SysResult<ServiceStatus> query_status(std::string_view name) override {
    auto service = TRY(open_service(name, SERVICE_QUERY_STATUS));
    SERVICE_STATUS_PROCESS info{};
    DWORD needed = 0;
    if (!::QueryServiceStatusEx(service.get(), SC_STATUS_PROCESS_INFO, reinterpret_cast<BYTE*>(&info), sizeof(info),
                                &needed))
      return last_fail();
    ServiceStatus status;
    // The paused and continuing states have no name of their own here; they keep their number.
    status.state = static_cast<ServiceState>(info.dwCurrentState);
    status.process_id = info.dwProcessId;
    status.exit_code = info.dwWin32ExitCode == ERROR_SERVICE_SPECIFIC_ERROR ? info.dwServiceSpecificExitCode
                                                                            : info.dwWin32ExitCode;
    return status;
  }

  SysResult<ServiceConfig> query_config(std::string_view name) override {
    auto service = TRY(open_service(name, SERVICE_QUERY_CONFIG));
    DWORD needed = 0;
    if (::QueryServiceConfigW(service.get(), nullptr, 0, &needed) || ::GetLastError() != ERROR_INSUFFICIENT_BUFFER)
      return last_fail();
    // QUERY_SERVICE_CONFIGW holds pointers into the same buffer: it must be aligned for them.
    std::vector<std::uint64_t> buffer((needed + sizeof(std::uint64_t) - 1) / sizeof(std::uint64_t));
    auto* config = reinterpret_cast<QUERY_SERVICE_CONFIGW*>(buffer.data());
    if (!::QueryServiceConfigW(service.get(), config, static_cast<DWORD>(buffer.size() * sizeof(std::uint64_t)),
                               &needed))
      return last_fail();
    auto text = [](const wchar_t* s) { return s ? narrow(s) : std::string(); };
    return ServiceConfig{binary_path_of(text(config->lpBinaryPathName)), text(config->lpServiceStartName),
                         text(config->lpDisplayName)};
  }

  SysStatus create_service(std::string_view name, const ServiceConfig& config) override {
    auto scm = TRY(open_manager(SC_MANAGER_CREATE_SERVICE));
    const std::wstring service_name = wide(name);
    const std::wstring display = wide(config.display_name);
    const std::wstring binary = wide(command_line_of(config.binary_path));
    const std::wstring account = wide(config.account);
    ScHandle service(::CreateServiceW(scm.get(), service_name.c_str(), display.empty() ? nullptr : display.c_str(),
                                      SERVICE_QUERY_STATUS, SERVICE_WIN32_OWN_PROCESS, SERVICE_DEMAND_START,
                                      SERVICE_ERROR_NORMAL, binary.c_str(), nullptr, nullptr, nullptr,
                                      account.empty() ? nullptr : account.c_str(), nullptr));
    if (!service) return last_fail();
    return {};
  }

  SysStatus delete_service(std::string_view name) override {
    auto service = TRY(open_service(name, DELETE));
    if (!::DeleteService(service.get())) return last_fail();
    return {};
  }

  // Only the process the service runs in can report its state, from the service's main function
  // (the background service reports start pending, running and stopped there). The first report
  // registers the control handler, which the system allows only in that process; anywhere else the
  // system's error is the answer.
  SysStatus set_status(std::string_view name, const ServiceStatus& status) override {
    auto& services = hosted();
    std::lock_guard lock(services.mu);
    const std::string key = base::text::ascii_lower(name);
    auto it = services.handles.find(key);
    if (it == services.handles.end()) {
      SERVICE_STATUS_HANDLE h = ::RegisterServiceCtrlHandlerExW(wide(name).c_str(), control_handler, nullptr);
      if (!h) return last_fail();
      it = services.handles.emplace(key, h).first;
    }
    SERVICE_STATUS report{};
    report.dwServiceType = SERVICE_WIN32_OWN_PROCESS;
    report.dwCurrentState = static_cast<DWORD>(status.state);
    report.dwControlsAccepted = 0;
    report.dwWin32ExitCode = status.exit_code;
    report.dwWaitHint = status.state == ServiceState::kStartPending || status.state == ServiceState::kStopPending
                            ? 30000
                            : 0;
    if (!::SetServiceStatus(it->second, &report)) return last_fail();
    return {};
  }

  SysResult<std::vector<std::string>> list() override {
    auto scm = TRY(open_manager(SC_MANAGER_ENUMERATE_SERVICE));
    std::vector<std::string> names;
    DWORD resume = 0;
    std::vector<std::uint64_t> buffer(64 * 1024 / sizeof(std::uint64_t));
    for (;;) {
      DWORD needed = 0;
      DWORD count = 0;
      BOOL done = ::EnumServicesStatusExW(scm.get(), SC_ENUM_PROCESS_INFO, SERVICE_WIN32, SERVICE_STATE_ALL,
                                          reinterpret_cast<BYTE*>(buffer.data()),
                                          static_cast<DWORD>(buffer.size() * sizeof(std::uint64_t)), &needed, &count,
                                          &resume, nullptr);
      if (!done && ::GetLastError() != ERROR_MORE_DATA) return last_fail();
      const auto* entries = reinterpret_cast<const ENUM_SERVICE_STATUS_PROCESSW*>(buffer.data());
      for (DWORD i = 0; i < count; ++i) names.push_back(narrow(entries[i].lpServiceName));
      if (done) return names;
      // Not one entry fitted: make room for the next.
      if (count == 0) buffer.resize((needed + sizeof(std::uint64_t) - 1) / sizeof(std::uint64_t));
    }
  }
};

}  // namespace

std::unique_ptr<ServiceManager> make_windows_service_manager() { return std::make_unique<WindowsServiceManager>(); }

}  // namespace platform
