// What the Windows pipes do beyond the shared contract: busy pipes, malformed names and the
// pipe's access list.
#include <aclapi.h>
#include <windows.h>

#include <gtest/gtest.h>

#include "base/win32.h"
#include "platform/named_pipe.h"

namespace platform {
namespace {

using namespace std::chrono_literals;

constexpr const char* kWindowsTestPipe = "\\\\.\\pipe\\corvane-test-named-pipe-windows";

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
  ASSERT_TRUE(accepted && accepted->has_value());
  auto next = pipes->connect(kWindowsTestPipe, 30s);
  EXPECT_TRUE(next) << next.error().text();
}

std::vector<std::uint8_t> sid_bytes(PSID sid) {
  auto* begin = static_cast<std::uint8_t*>(sid);
  return {begin, begin + ::GetLengthSid(sid)};
}

TEST(WindowsNamedPipeTest, OnlyTheServingAccountAndSystemMayOpenThePipe) {
  auto pipes = make_windows_named_pipes();
  auto server = pipes->listen(kWindowsTestPipe);
  ASSERT_TRUE(server) << server.error().text();
  auto conn = pipes->connect(kWindowsTestPipe, 30s);
  ASSERT_TRUE(conn) << conn.error().text();
  auto accepted = (*server)->accept(30s);
  ASSERT_TRUE(accepted && accepted->has_value());

  PACL dacl = nullptr;
  PSECURITY_DESCRIPTOR sd = nullptr;
  ASSERT_EQ(::GetSecurityInfo(base::win::handle_of((*accepted)->get()), SE_KERNEL_OBJECT,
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
