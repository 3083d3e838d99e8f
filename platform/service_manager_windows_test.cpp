/*
 * Runs the Windows service manager against the real service control manager, with service_host.exe
 * as the hosted program. The fixture gives each test its own service name and removes the service
 * afterwards. One test follows a service from creation through start to stop, ending it by setting
 * the event whose name went to the host on its command line; the other compares the stored command
 * line with what query_config gives back. Both skip when service creation is denied.
 */
#include <windows.h>

#include <chrono>
#include <filesystem>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "base/win32.h"
#include "platform/service_manager.h"

namespace platform {
namespace {

using namespace std::chrono_literals;
using base::win::wide;

// The host program has to sit in the same directory as the test binary.
std::filesystem::path host_program() {
  wchar_t self[MAX_PATH];
  DWORD n = ::GetModuleFileNameW(nullptr, self, MAX_PATH);
  return std::filesystem::path(std::wstring(self, n)).parent_path() / "service_host.exe";
}

// Polls the manager until the service reaches `state`; the test's own time limit bounds the wait.
ServiceStatus wait_for_state(ServiceManager& manager, const std::string& name, ServiceState state) {
  // A failed query ends the loop as well: it records a test failure and returns a default status,
  // so callers still get a value to check.
  for (;;) {
    auto status = manager.query_status(name);
    if (!status) ADD_FAILURE() << status.error().text();
    if (!status || status->state == state) return status.value_or(ServiceStatus{});
    std::this_thread::sleep_for(20ms);
  }
}

class WindowsServiceTest : public ::testing::Test {
 protected:
  void TearDown() override {
    // The host is told to stop first, because Windows only marks a running service for deletion
    // and removes it once it has stopped.
    if (stop_) ::SetEvent(stop_.get());
    (void)manager_->delete_service(name_);
  }
  // Members initialise in declaration order, so the suffix has to stay above the two names built
  // from it.
  const std::string suffix_ = std::to_string(std::random_device{}());
  const std::string name_ = "corvane_host_" + suffix_;
  const std::string event_ = "Global\\corvane-host-stop-" + suffix_;
  std::unique_ptr<ServiceManager> manager_ = make_windows_service_manager();
  base::win::UniqueHandle stop_;
};

TEST_F(WindowsServiceTest, OnlyTheHostingProcessReportsItsState) {
  // Manual reset, so the event stays set once signalled and the second SetEvent in TearDown
  // changes nothing. The Global prefix lets a service, which runs in another session, open it by
  // name.
  stop_.reset(::CreateEventW(nullptr, TRUE, FALSE, wide(event_).c_str()));
  ASSERT_TRUE(stop_);
  // Begins with a quote but ends with the event name, so neither the quoting on create nor the
  // unquoting on query touches it.
  const std::string binary = "\"" + host_program().string() + "\" " + name_ + " " + event_;
  auto created = manager_->create_service(name_, {binary, "LocalSystem", "Corvane service host"});
  if (!created && created.error().code == win::kAccessDenied)
    GTEST_SKIP() << "creating a service needs an administrator";
  ASSERT_TRUE(created) << created.error().text();
  // A command line given quoted, with its arguments, is kept as it is.
  EXPECT_EQ(manager_->query_config(name_).value().binary_path, binary);

  // This process does not host the service: the system refuses its report and nothing changes.
  auto foreign = manager_->set_status(name_, {ServiceState::kRunning, ::GetCurrentProcessId(), 0});
  ASSERT_FALSE(foreign);
  EXPECT_NE(foreign.error().code, 0u);
  EXPECT_EQ(manager_->query_status(name_).value().state, ServiceState::kStopped);

  {
    SC_HANDLE scm = ::OpenSCManagerW(nullptr, nullptr, SC_MANAGER_CONNECT);
    ASSERT_NE(scm, nullptr);
    SC_HANDLE service = ::OpenServiceW(scm, wide(name_).c_str(), SERVICE_START);
    ASSERT_NE(service, nullptr);
    EXPECT_TRUE(::StartServiceW(service, 0, nullptr)) << ::GetLastError();
    ::CloseServiceHandle(service);
    ::CloseServiceHandle(scm);
  }
  auto running = wait_for_state(*manager_, name_, ServiceState::kRunning);
  ASSERT_NE(running.process_id, 0u);
  EXPECT_NE(running.process_id, ::GetCurrentProcessId());
  // The process id the host reported is the host program's.
  base::win::UniqueHandle process(::OpenProcess(PROCESS_QUERY_LIMITED_INFORMATION, FALSE, running.process_id));
  ASSERT_TRUE(process);
  wchar_t image[MAX_PATH];
  DWORD size = MAX_PATH;
  ASSERT_TRUE(::QueryFullProcessImageNameW(process.get(), 0, image, &size));
  EXPECT_EQ(std::filesystem::path(std::wstring(image, size)).filename(), "service_host.exe");

  ASSERT_TRUE(::SetEvent(stop_.get()));
  auto stopped = wait_for_state(*manager_, name_, ServiceState::kStopped);
  EXPECT_EQ(stopped, (ServiceStatus{ServiceState::kStopped, 0, 0}));
}

// What the system runs for the service, as the service control manager holds it.
std::wstring stored_command_line(const std::string& name) {
  SC_HANDLE scm = ::OpenSCManagerW(nullptr, nullptr, SC_MANAGER_CONNECT);
  SC_HANDLE service = scm ? ::OpenServiceW(scm, wide(name).c_str(), SERVICE_QUERY_CONFIG) : nullptr;
  // 8192 bytes as 1024 eight-byte elements, which aligns the buffer for the pointers in the
  // structure.
  std::vector<std::uint64_t> buffer(8192 / sizeof(std::uint64_t));
  DWORD needed = 0;
  auto* config = reinterpret_cast<QUERY_SERVICE_CONFIGW*>(buffer.data());
  std::wstring out;
  // A failure leaves the result empty, which matches no expected command line.
  if (service && ::QueryServiceConfigW(service, config, 8192, &needed)) out = config->lpBinaryPathName;
  if (service) ::CloseServiceHandle(service);
  if (scm) ::CloseServiceHandle(scm);
  return out;
}

TEST_F(WindowsServiceTest, APathWithASpaceIsStoredQuotedAndReadBackAsGiven) {
  struct Case {
    std::string given;
    std::wstring stored;
  } cases[] = {
      {"C:\\Program Files\\Pelk\\pelk-service.exe", L"\"C:\\Program Files\\Pelk\\pelk-service.exe\""},
      {"C:\\Pelk\\pelk-service.exe", L"C:\\Pelk\\pelk-service.exe"},
      {"\"C:\\Program Files\\Pelk\\pelk-service.exe\" --run", L"\"C:\\Program Files\\Pelk\\pelk-service.exe\" --run"},
  };
  for (const auto& c : cases) {
    auto created = manager_->create_service(name_, {c.given, "LocalSystem", "Pelk"});
    if (!created && created.error().code == win::kAccessDenied)
      GTEST_SKIP() << "creating a service needs an administrator";
    ASSERT_TRUE(created) << created.error().text();
    EXPECT_EQ(stored_command_line(name_), c.stored) << c.given;
    EXPECT_EQ(manager_->query_config(name_).value().binary_path, c.given);
    // Every pass reuses name_, so without this the next create would find the name taken.
    ASSERT_TRUE(manager_->delete_service(name_));
  }
}

}  // namespace
}  // namespace platform
