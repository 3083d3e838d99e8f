// What the Windows pipes do beyond the shared contract: busy pipes, malformed names and the
// pipe's access list.
#include <aclapi.h>
#include <io.h>
#include <windows.h>

#include <gtest/gtest.h>

#include "base/win32.h"
#include "platform/named_pipe.h"

namespace platform {
namespace {

using namespace std::chrono_literals;

constexpr const char* kWindowsTestPipe = "\\\\.\\pipe\\corvane-test-named-pipe-windows";

PipeStream::Deadline windows_patience() { return std::chrono::steady_clock::now() + 30s; }

TEST(WindowsNamedPipeTest, MalformedNamesAreRefused) {
  auto pipes = make_windows_named_pipes();
  const std::string names[] = {"pelk-service", "\\\\.\\pipe\\", std::string("\\\\.\\pipe\\a\0b", 12),
                               "\\\\server\\pipe\\x"};
  for (const auto& name : names) {
    SCOPED_TRACE(name);
    auto conn = pipes->connect(name, 100ms);
    ASSERT_FALSE(conn);
    EXPECT_EQ(conn.error().code, win::kInvalidParameter);
    auto server = pipes->listen(name);
    ASSERT_FALSE(server);
    EXPECT_EQ(server.error().code, win::kInvalidParameter);
  }
}

// The only instance is taken until the server accepts its client; another client waits for an
// instance within its time-out and then gives up with "busy".
TEST(WindowsNamedPipeTest, ClientOfABusyPipeGivesUpAfterItsTimeout) {
  auto pipes = make_windows_named_pipes();
  auto server = pipes->listen(kWindowsTestPipe);
  ASSERT_TRUE(server) << server.error().text();
  auto first = pipes->connect(kWindowsTestPipe, 30s);
  ASSERT_TRUE(first) << first.error().text();

  const auto started = std::chrono::steady_clock::now();
  auto busy = pipes->connect(kWindowsTestPipe, 300ms);
  const auto waited = std::chrono::steady_clock::now() - started;
  ASSERT_FALSE(busy);
  EXPECT_EQ(busy.error().code, win::kPipeBusy);
  EXPECT_GE(waited, 250ms);

  auto accepted = (*server)->accept(30s);
  ASSERT_TRUE(accepted && *accepted);
  auto next = pipes->connect(kWindowsTestPipe, 30s);
  EXPECT_TRUE(next) << next.error().text();
}

// A service's server waits for clients all day: waiting costs no processor time, however long.
// (Looking for a client every few milliseconds costs over 10 ms a second; processor time is
// counted in steps of 10 ms or more.)
TEST(WindowsNamedPipeTest, AnIdleServerWaitsWithoutSpendingProcessorTime) {
  auto pipes = make_windows_named_pipes();
  auto server = pipes->listen(kWindowsTestPipe);
  ASSERT_TRUE(server) << server.error().text();
  const auto before = base::win::process_cpu_time();
  auto idle = (*server)->accept(4s);
  const auto spent = base::win::process_cpu_time() - before;
  ASSERT_TRUE(idle) << idle.error().text();
  EXPECT_FALSE(*idle);
  EXPECT_LT(spent, 30ms) << "ms of processor time: " << std::chrono::duration<double, std::milli>(spent).count();
  // The wait's end leaves the server serving.
  auto conn = pipes->connect(kWindowsTestPipe, 30s);
  ASSERT_TRUE(conn) << conn.error().text();
  auto accepted = (*server)->accept(30s);
  EXPECT_TRUE(accepted && *accepted);
}

// A client that leaves before the server takes it is not handed over; its instance serves the next.
TEST(WindowsNamedPipeTest, ClientGoneBeforeAcceptIsDroppedAndTheNextIsServed) {
  auto pipes = make_windows_named_pipes();
  auto server = pipes->listen(kWindowsTestPipe);
  ASSERT_TRUE(server) << server.error().text();
  {
    auto gone = pipes->connect(kWindowsTestPipe, 30s);
    ASSERT_TRUE(gone) << gone.error().text();
  }
  auto none = (*server)->accept(50ms);
  ASSERT_TRUE(none) << none.error().text();
  EXPECT_FALSE(*none);

  auto next = pipes->connect(kWindowsTestPipe, 30s);
  ASSERT_TRUE(next) << next.error().text();
  auto accepted = (*server)->accept(30s);
  ASSERT_TRUE(accepted && *accepted);
  ASSERT_EQ(next->stream->write_some(std::string_view("n"), windows_patience()).value_or(0), 1u);
  char c = 0;
  EXPECT_EQ((*accepted)->read_some(std::span(&c, 1), windows_patience()).value_or(0), 1u);
  EXPECT_EQ(c, 'n');
}

// The test's pipe server, run in a process of its own that ends with the test (a job that kills
// its processes when its last handle closes).
class ServerProcess {
 public:
  explicit ServerProcess(const std::string& pipe_name) {
    job_.reset(::CreateJobObjectW(nullptr, nullptr));
    JOBOBJECT_EXTENDED_LIMIT_INFORMATION limits{};
    limits.BasicLimitInformation.LimitFlags = JOB_OBJECT_LIMIT_KILL_ON_JOB_CLOSE;
    if (!job_ || !::SetInformationJobObject(job_.get(), JobObjectExtendedLimitInformation, &limits, sizeof limits)) {
      return;
    }
    SECURITY_ATTRIBUTES inherit{sizeof(SECURITY_ATTRIBUTES), nullptr, TRUE};
    HANDLE read_end = nullptr;
    HANDLE write_end = nullptr;
    if (!::CreatePipe(&read_end, &write_end, &inherit, 0)) return;
    output_.reset(read_end);
    base::win::UniqueHandle child_output(write_end);
    ::SetHandleInformation(read_end, HANDLE_FLAG_INHERIT, 0);
    std::wstring command = L"\"" + base::win::wide(CORVANE_NAMED_PIPE_SERVER) + L"\" " + base::win::wide(pipe_name);
    STARTUPINFOW startup{};
    startup.cb = sizeof startup;
    startup.dwFlags = STARTF_USESTDHANDLES;
    startup.hStdOutput = child_output.get();
    startup.hStdError = ::GetStdHandle(STD_ERROR_HANDLE);
    PROCESS_INFORMATION info{};
    if (!::CreateProcessW(nullptr, command.data(), nullptr, nullptr, TRUE, CREATE_SUSPENDED | CREATE_NO_WINDOW,
                          nullptr, nullptr, &startup, &info)) {
      return;
    }
    process_.reset(info.hProcess);
    base::win::UniqueHandle thread(info.hThread);
    pid_ = info.dwProcessId;
    if (!::AssignProcessToJobObject(job_.get(), process_.get())) {
      ::TerminateProcess(process_.get(), 1);
      pid_ = 0;
      return;
    }
    ::ResumeThread(thread.get());
  }

  // Waits for the server's "ready"; false when it ended without.
  bool ready() {
    if (pid_ == 0) return false;
    std::string seen;
    char buf[16];
    DWORD n = 0;
    while (seen.find('\n') == std::string::npos && ::ReadFile(output_.get(), buf, sizeof buf, &n, nullptr) && n > 0) {
      seen.append(buf, n);
    }
    return seen.starts_with("ready");
  }

  std::uint32_t pid() const { return pid_; }
  bool ends() { return ::WaitForSingleObject(process_.get(), INFINITE) == WAIT_OBJECT_0; }

 private:
  base::win::UniqueHandle job_;
  base::win::UniqueHandle output_;
  base::win::UniqueHandle process_;
  std::uint32_t pid_ = 0;
};

TEST(WindowsNamedPipeTest, ServerInAnotherProcessIsIdentifiedByItsPid) {
  ServerProcess server(kWindowsTestPipe);
  ASSERT_TRUE(server.ready());
  auto conn = make_windows_named_pipes()->connect(kWindowsTestPipe, 30s);
  ASSERT_TRUE(conn) << conn.error().text();
  EXPECT_EQ(conn->server_pid, server.pid());
  EXPECT_NE(conn->server_pid, ::GetCurrentProcessId());
  // The echo shows the server has taken this connection, so closing it ends the server.
  ASSERT_EQ(conn->stream->write_some(std::string_view("x"), windows_patience()).value_or(0), 1u);
  char c = 0;
  ASSERT_EQ(conn->stream->read_some(std::span(&c, 1), windows_patience()).value_or(0), 1u);
  EXPECT_EQ(c, 'x');
  conn->stream.reset();
  EXPECT_TRUE(server.ends());
}

std::vector<std::uint8_t> sid_bytes(PSID sid) {
  auto* begin = static_cast<std::uint8_t*>(sid);
  return {begin, begin + ::GetLengthSid(sid)};
}

TEST(WindowsNamedPipeTest, OnlyTheServingAccountAndSystemMayOpenThePipe) {
  auto pipes = make_windows_named_pipes();
  auto server = pipes->listen(kWindowsTestPipe);
  ASSERT_TRUE(server) << server.error().text();
  // A client of its own, whose handle reads the pipe's security (the streams keep theirs).
  base::win::UniqueHandle client(::CreateFileW(base::win::wide(kWindowsTestPipe).c_str(), GENERIC_READ | GENERIC_WRITE,
                                               0, nullptr, OPEN_EXISTING, 0, nullptr));
  ASSERT_TRUE(client) << base::win::message(::GetLastError());

  PACL dacl = nullptr;
  PSECURITY_DESCRIPTOR sd = nullptr;
  ASSERT_EQ(::GetSecurityInfo(client.get(), SE_KERNEL_OBJECT,
                              DACL_SECURITY_INFORMATION, nullptr, nullptr, &dacl, nullptr, &sd),
            static_cast<DWORD>(ERROR_SUCCESS));
  ASSERT_NE(dacl, nullptr);
  SECURITY_DESCRIPTOR_CONTROL control = 0;
  DWORD revision = 0;
  ASSERT_TRUE(::GetSecurityDescriptorControl(sd, &control, &revision));
  EXPECT_TRUE(control & SE_DACL_PROTECTED);

  HANDLE raw = nullptr;
  ASSERT_TRUE(::OpenProcessToken(::GetCurrentProcess(), TOKEN_QUERY, &raw));
  base::win::UniqueHandle token(raw);
  std::vector<std::uint64_t> user(64);
  DWORD size = 0;
  ASSERT_TRUE(::GetTokenInformation(token.get(), TokenUser, user.data(), 512, &size));
  std::vector<std::uint8_t> system(SECURITY_MAX_SID_SIZE);
  DWORD system_size = SECURITY_MAX_SID_SIZE;
  ASSERT_TRUE(::CreateWellKnownSid(WinLocalSystemSid, nullptr, system.data(), &system_size));

  std::vector<std::vector<std::uint8_t>> allowed;
  for (DWORD i = 0; i < dacl->AceCount; ++i) {
    void* ace = nullptr;
    ASSERT_TRUE(::GetAce(dacl, i, &ace));
    auto* header = static_cast<ACE_HEADER*>(ace);
    ASSERT_EQ(header->AceType, ACCESS_ALLOWED_ACE_TYPE);
    allowed.push_back(sid_bytes(&static_cast<ACCESS_ALLOWED_ACE*>(ace)->SidStart));
  }
  ::LocalFree(sd);
  const std::vector<std::vector<std::uint8_t>> want = {
      sid_bytes(reinterpret_cast<TOKEN_USER*>(user.data())->User.Sid), sid_bytes(system.data())};
  EXPECT_EQ(allowed, want);
}

}  // namespace
}  // namespace platform
