#include <windows.h>
#include <aclapi.h>

#include <chrono>
#include <vector>

#include <gtest/gtest.h>

#include "base/win32.h"
#include "platform/fakes/temp_dir.h"
#include "platform/single_instance.h"

namespace platform {
namespace {

using namespace std::chrono_literals;

std::vector<std::uint64_t> own_user() {
  HANDLE token = nullptr;
  EXPECT_TRUE(::OpenProcessToken(::GetCurrentProcess(), TOKEN_QUERY, &token));
  base::win::UniqueHandle owned(token);
  std::vector<std::uint64_t> buffer(128);
  DWORD size = 0;
  EXPECT_TRUE(::GetTokenInformation(token, TokenUser, buffer.data(), buffer.size() * sizeof(std::uint64_t), &size));
  return buffer;
}

TEST(WindowsSingleInstanceTest, OnlyTheUserMayOpenTheListenersPipe) {
  TempDir dir;
  auto first = claim_single_instance(dir.path(), "corvane-test", {"show\n", "shown\n", 20ms}, [] {}, 60s);
  ASSERT_TRUE(first && std::holds_alternative<std::unique_ptr<InstanceListener>>(*first));
  const auto& pipe_path = std::get<std::unique_ptr<InstanceListener>>(*first)->socket_path();
  EXPECT_EQ(pipe_path.string().rfind("\\\\.\\pipe\\corvane-test-", 0), 0u) << pipe_path.string();

  PACL dacl = nullptr;
  PSECURITY_DESCRIPTOR descriptor = nullptr;
  // Connecting as a client asks the listener nothing; the handle is only to read the pipe's security.
  base::win::UniqueHandle client(::CreateFileW(pipe_path.wstring().c_str(), READ_CONTROL, 0, nullptr, OPEN_EXISTING, 0,
                                               nullptr));
  ASSERT_TRUE(client) << ::GetLastError();
  ASSERT_EQ(::GetSecurityInfo(client.get(), SE_KERNEL_OBJECT, DACL_SECURITY_INFORMATION, nullptr, nullptr, &dacl,
                              nullptr, &descriptor),
            static_cast<DWORD>(ERROR_SUCCESS));
  ASSERT_NE(dacl, nullptr);
  auto user = own_user();
  ACL_SIZE_INFORMATION info{};
  ASSERT_TRUE(::GetAclInformation(dacl, &info, sizeof(info), AclSizeInformation));
  ASSERT_EQ(info.AceCount, 1u);
  void* ace = nullptr;
  ASSERT_TRUE(::GetAce(dacl, 0, &ace));
  auto* allowed = static_cast<ACCESS_ALLOWED_ACE*>(ace);
  EXPECT_EQ(allowed->Header.AceType, ACCESS_ALLOWED_ACE_TYPE);
  EXPECT_TRUE(::EqualSid(&allowed->SidStart, reinterpret_cast<TOKEN_USER*>(user.data())->User.Sid));
  ::LocalFree(descriptor);
}

}  // namespace
}  // namespace platform
