#include "engine/service_ipc/owner.h"

#include <sys/stat.h>
#include <unistd.h>

#include <fstream>

#include <gtest/gtest.h>

#include "platform/fakes/paths_fake.h"
#include "platform/fakes/temp_dir.h"

namespace engine::service_ipc {
namespace {

namespace fs = std::filesystem;

class OwnerTokenTest : public ::testing::Test {
 protected:
  fs::path token_file() { return fs::canonical(*paths_.data_dir()) / kOwnerTokenFileName; }
  platform::TempDir dir_;
  platform::FakePaths paths_{dir_.path()};
  platform::LinuxFileSecurity security_;
};

TEST_F(OwnerTokenTest, CreatedOnceOwnerOnlyAndReusedAfterwards) {
  auto first = ensure_owner_token(paths_, security_);
  ASSERT_TRUE(first) << first.error().text;
  ASSERT_TRUE(first->token);
  EXPECT_EQ(first->token->size(), 64u);
  EXPECT_EQ(first->app_data_dir, fs::canonical(*paths_.data_dir()).string());
  EXPECT_EQ(std::get<WindowsIdentity>(first->identity).sid, platform::sid_for_uid(::getuid()));
  struct stat st{};
  ASSERT_EQ(::stat(token_file().c_str(), &st), 0);
  EXPECT_EQ(st.st_size, 32);
  EXPECT_EQ(st.st_mode & 0777, 0600u);

  // Someone widened its access: the next use narrows it again and reads the same token.
  ASSERT_EQ(::chmod(token_file().c_str(), 0644), 0);
  auto second = ensure_owner_token(paths_, security_);
  ASSERT_TRUE(second) << second.error().text;
  EXPECT_EQ(*second, *first);
  ASSERT_EQ(::stat(token_file().c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
}

TEST_F(OwnerTokenTest, AWrongFileIsRefusedAndNotReplaced) {
  ASSERT_TRUE(ensure_owner_token(paths_, security_));
  std::ofstream(token_file(), std::ios::trunc) << std::string(31, 'x');
  auto short_file = ensure_owner_token(paths_, security_);
  ASSERT_FALSE(short_file);
  EXPECT_EQ(short_file.error().text, "owner token is not an ordinary 32-byte file");
  EXPECT_EQ(fs::file_size(token_file()), 31u);

  std::ofstream(token_file(), std::ios::trunc) << std::string(32, 'x');
  ASSERT_TRUE(security_.mark_foreign_owner_for_testing(token_file()));
  auto foreign = ensure_owner_token(paths_, security_);
  ASSERT_FALSE(foreign);
  EXPECT_EQ(foreign.error().text, "owner token belongs to a different Windows user");

  fs::remove(token_file());
  fs::create_symlink(dir_.path() / "elsewhere", token_file());
  auto link = ensure_owner_token(paths_, security_);
  ASSERT_FALSE(link);
  EXPECT_EQ(link.error().text, "owner token is not an ordinary 32-byte file");
}

TEST(ServiceAnswers, AreJudgedInTheirOrder) {
  using R = base::Result<Response<int>>;
  EXPECT_EQ(judge_answer(R(base::fail("pipe broke"))).error().text, "pipe broke");
  EXPECT_EQ(judge_answer(R(Response<int>{0, std::string(kOwnerPathForeignAnswer), 5})).error().text,
            kOwnerPathForeignText);
  EXPECT_EQ(judge_answer(R(Response<int>{7, "busy", 5})).error().text, "busy");
  EXPECT_EQ(judge_answer(R(Response<int>{0, "", std::nullopt})).error().text, kServiceNoResultText);
  EXPECT_EQ(judge_answer(R(Response<int>{0, "", 5})).value(), 5);
}

}  // namespace
}  // namespace engine::service_ipc
