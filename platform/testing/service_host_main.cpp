// A service for the Windows service manager's tests: started by the service control manager, it
// reports start pending and running through ServiceManager::set_status, waits until the test sets
// the named event it was given (or a bound passes), then reports stopped.
//
// Usage: service_host.exe SERVICE-NAME EVENT-NAME
#include <windows.h>

#include <string>

#include "base/win32.h"
#include "platform/service_manager.h"

namespace {

// Ends the service on its own when the test that started it is gone.
constexpr DWORD kLongestRunMs = 5 * 60 * 1000;

std::wstring g_service;
std::wstring g_event;

void WINAPI service_main(DWORD, wchar_t**) {
  auto manager = platform::make_windows_service_manager();
  const std::string name = base::win::narrow(g_service);
  const auto pid = static_cast<std::uint32_t>(::GetCurrentProcessId());
  if (!manager->set_status(name, {platform::ServiceState::kStartPending, pid, 0})) return;
  base::win::UniqueHandle stop(::OpenEventW(SYNCHRONIZE, FALSE, g_event.c_str()));
  if (!stop) {
    (void)manager->set_status(name, {platform::ServiceState::kStopped, 0, ::GetLastError()});
    return;
  }
  if (!manager->set_status(name, {platform::ServiceState::kRunning, pid, 0})) return;
  DWORD waited = ::WaitForSingleObject(stop.get(), kLongestRunMs);
  (void)manager->set_status(name, {platform::ServiceState::kStopped, 0, waited == WAIT_OBJECT_0 ? 0u : 1u});
}

}  // namespace

int wmain(int argc, wchar_t** argv) {
  if (argc != 3) return 2;
  g_service = argv[1];
  g_event = argv[2];
  SERVICE_TABLE_ENTRYW table[] = {{g_service.data(), service_main}, {nullptr, nullptr}};
  return ::StartServiceCtrlDispatcherW(table) ? 0 : static_cast<int>(::GetLastError());
}
