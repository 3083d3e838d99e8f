#include "platform/file_security.h"

#include <sys/stat.h>
#ifdef _WIN32
#include <windows.h>

#include "base/win32.h"
#else
#include <unistd.h>
#endif

#include <fstream>
#include <regex>

#include <gtest/gtest.h>

#include "platform/fakes/file_security_fake.h"
#include "platform/fakes/temp_dir.h"
#include "storage/test_files.h"

namespace platform {
namespace {

namespace fs = std::filesystem;

#ifdef _WIN32
constexpr const char* kSystemName = "Windows";
#else
constexpr const char* kSystemName = "Linux";
#endif
using storage::test_files::make_link;
using storage::test_files::open_to_others;
using storage::test_files::owner_only;

// The same behaviour is asked of the system's implementation and of the fake.
class FileSecurityContract : public ::testing::TestWithParam<bool> {
 protected:
  void SetUp() override {
#ifdef _WIN32
    if (GetParam()) sec_ = make_windows_file_security();
#else
    if (GetParam()) sec_ = std::make_unique<LinuxFileSecurity>();
#endif
    else sec_ = std::make_unique<FakeFileSecurity>();
  }
  TempDir dir_;
  std::unique_ptr<FileSecurity> sec_;
};

TEST_P(FileSecurityContract, UserSidIsAStableIdentifier) {
  auto sid = sec_->user_sid();
  ASSERT_TRUE(sid);
  EXPECT_TRUE(std::regex_match(*sid, std::regex(R"(S-1-5(-\d+)+)"))) << *sid;
  EXPECT_EQ(*sid, sec_->user_sid().value());
}

TEST_P(FileSecurityContract, ObjectsOpenWithTheirKindAndMissingOnesWithTheirCode) {
  { std::ofstream(dir_ / "token") << std::string(32, 'x'); }
  fs::create_directory(dir_ / "root");
  for (const char* name : {"token", "root"}) {
    auto fd = sec_->open_object(dir_ / name);
    ASSERT_TRUE(fd) << name << ": " << fd.error().text();
    auto f = sec_->facts(fd->get());
    ASSERT_TRUE(f) << name;
    EXPECT_EQ(f->directory, name == std::string("root")) << name;
    EXPECT_EQ(f->disk_file, name == std::string("token")) << name;
    EXPECT_FALSE(f->reparse_point) << name;
  }
  EXPECT_EQ(sec_->facts(sec_->open_object(dir_ / "token")->get())->size, 32u);
  EXPECT_EQ(sec_->open_object(dir_ / "absent").error().code, win::kFileNotFound);
  EXPECT_EQ(sec_->open_object(dir_ / "absent-dir" / "x").error().code, win::kPathNotFound);
  EXPECT_EQ(sec_->open_object(dir_ / "token" / "x").error().code, win::kPathNotFound);
}

TEST_P(FileSecurityContract, LinksOpenAsThemselvesAndAreNeitherCreatedThroughNorRestricted) {
  { std::ofstream(dir_ / "token") << std::string(32, 'x'); }
  fs::create_directory(dir_ / "root");
  if (auto why = make_link(dir_ / "root", dir_ / "junction", true)) GTEST_SKIP() << *why;
  ASSERT_FALSE(make_link(dir_ / "token", dir_ / "token-link"));
  ASSERT_FALSE(make_link(dir_ / "elsewhere", dir_ / "dangling"));
  for (const char* name : {"junction", "token-link", "dangling"}) {
    auto fd = sec_->open_object(dir_ / name);
    ASSERT_TRUE(fd) << name << ": " << fd.error().text();
    auto f = sec_->facts(fd->get());
    ASSERT_TRUE(f) << name;
    EXPECT_TRUE(f->reparse_point) << name;
    EXPECT_FALSE(f->directory) << name;
    EXPECT_FALSE(f->disk_file) << name;
    EXPECT_FALSE(sec_->restrict_to_owner(fd->get())) << name;
  }
  EXPECT_EQ(sec_->create_owner_only_file(dir_ / "dangling").error().code, win::kAlreadyExists);
  EXPECT_FALSE(fs::exists(dir_ / "elsewhere"));
}

TEST_P(FileSecurityContract, OwnerIsTheUserAndStaysWithTheUser) {
  fs::create_directory(dir_ / "root");
  auto me = sec_->user_sid().value();
  auto fd = sec_->open_object(dir_ / "root").value();
  EXPECT_EQ(sec_->owner_sid(fd.get()).value(), me);
  ASSERT_TRUE(sec_->set_owner(fd.get(), me));
  EXPECT_EQ(sec_->owner_sid(fd.get()).value(), me);
}

TEST_P(FileSecurityContract, OwnerOnlyFilesAreCreatedOnlyWhereNothingIs) {
  auto token = dir_ / ".rezoz-avudi-service-owner-token";
  auto created = sec_->create_owner_only_file(token);
  ASSERT_TRUE(created) << created.error().text();
  ASSERT_TRUE(base::write_all(created->get(), "written once"));
  created->reset();
  auto again = sec_->create_owner_only_file(token);
  ASSERT_FALSE(again);
  EXPECT_EQ(again.error().code, win::kAlreadyExists);
  EXPECT_EQ(sec_->facts(sec_->open_object(token)->get())->size, 12u);
  EXPECT_EQ(sec_->create_owner_only_file(dir_ / "absent-dir" / "x").error().code, win::kPathNotFound);
}

TEST_P(FileSecurityContract, OwnerOnlyAccessFromCreationAndAfterRestricting) {
  auto token = dir_ / ".rezoz-avudi-service-owner-token";
#ifndef _WIN32
  ::umask(022);
#endif
  ASSERT_TRUE(sec_->create_owner_only_file(token));
  { std::ofstream(dir_ / "shared") << "x"; }
  fs::create_directory(dir_ / "d");
  open_to_others(dir_ / "shared");
  open_to_others(dir_ / "d");
  ASSERT_TRUE(sec_->restrict_to_owner(sec_->open_object(dir_ / "shared")->get()));
  ASSERT_TRUE(sec_->restrict_to_owner(sec_->open_object(dir_ / "d")->get()));
  if (auto why = storage::test_files::access_not_kept()) GTEST_SKIP() << *why;
  EXPECT_TRUE(owner_only(token));
  EXPECT_TRUE(owner_only(dir_ / "shared"));
  EXPECT_TRUE(owner_only(dir_ / "d", true));
}

INSTANTIATE_TEST_SUITE_P(SystemAndFake, FileSecurityContract, ::testing::Values(true, false),
                         [](const auto& param_info) { return param_info.param ? kSystemName : "Fake"; });

TEST(FileSecurityTest, FakeInjectsOpenAndOwnershipFailures) {
  TempDir dir;
  FakeFileSecurity sec;
  fs::create_directory(dir / "root");
  sec.open_errors[(dir / "root" / "pelk-instance.lock").string()] = win::kAccessDenied;
  EXPECT_EQ(sec.open_object(dir / "root" / "pelk-instance.lock").error().code, win::kAccessDenied);
  auto fd = sec.open_object(dir / "root").value();
  sec.set_owner_error = 1307;
  EXPECT_EQ(sec.set_owner(fd.get(), sec.user_sid().value()).error().code, 1307u);
#ifndef _WIN32
  ASSERT_TRUE(sec.mark_foreign(dir / "root"));
  EXPECT_EQ(sec.owner_sid(fd.get()).value(), LinuxFileSecurity::foreign_sid());
#endif
}

#ifdef _WIN32
// Whether the process's token has the Administrators group enabled (an elevated administrator).
bool administrators_enabled() {
  BYTE buffer[SECURITY_MAX_SID_SIZE];
  DWORD size = sizeof buffer;
  BOOL member = FALSE;
  if (!::CreateWellKnownSid(WinBuiltinAdministratorsSid, nullptr, buffer, &size)) return false;
  return ::CheckTokenMembership(nullptr, buffer, &member) && member;
}

TEST(WindowsFileSecurityTest, GivingAnObjectToAnotherAccountNeedsTheRight) {
  TempDir dir;
  auto sec = make_windows_file_security();
  fs::create_directory(dir / "root");
  const std::string administrators = "S-1-5-32-544";
  auto me = sec->user_sid().value();
  auto fd = sec->open_object(dir / "root").value();

  auto given = sec->set_owner(fd.get(), administrators);
  if (!administrators_enabled()) {
    ASSERT_FALSE(given);
    EXPECT_EQ(given.error().code, win::kAccessDenied);
    EXPECT_EQ(sec->owner_sid(fd.get()).value(), me);
    return;
  }
  ASSERT_TRUE(given) << given.error().text();
  if (base::win::running_under_wine())
    GTEST_SKIP() << "Wine: SetSecurityInfo(OWNER_SECURITY_INFORMATION): reports success and leaves a file's owner";
  EXPECT_EQ(sec->owner_sid(fd.get()).value(), administrators);
  // Taking it back, as the repair of a root owned by another account does.
  ASSERT_TRUE(sec->set_owner(fd.get(), me));
  EXPECT_EQ(sec->owner_sid(fd.get()).value(), me);

}

TEST(WindowsFileSecurityTest, AnIdentifierThatIsNoSidIsRefused) {
  TempDir dir;
  auto sec = make_windows_file_security();
  fs::create_directory(dir / "root");
  auto fd = sec->open_object(dir / "root").value();
  EXPECT_EQ(sec->set_owner(fd.get(), "not-a-sid").error().code, static_cast<std::uint32_t>(ERROR_INVALID_SID));
}
#else
TEST(LinuxFileSecurityTest, UserSidMapsBackToTheAccount) {
  LinuxFileSecurity sec;
  auto sid = sec.user_sid().value();
  EXPECT_EQ(sid, sid_for_uid(::geteuid()));
  EXPECT_EQ(uid_for_sid(sid), ::geteuid());
  EXPECT_EQ(sid_for_uid(0), "S-1-5-18");
  EXPECT_EQ(uid_for_sid("S-1-5-18"), 0u);
  EXPECT_TRUE(std::regex_match(sid_for_uid(1000), std::regex(R"(S-1-5-21-\d+-\d+-\d+-1000)")));
  for (const char* bad : {"S-1-5-32-544", "", "S-1-5-21-1-2-3-x", "S-1-5-18-1"}) EXPECT_FALSE(uid_for_sid(bad)) << bad;
  EXPECT_NE(LinuxFileSecurity::foreign_sid(), sid);
}

TEST(LinuxFileSecurityTest, ForeignOwnerHookAndTakingOwnership) {
  TempDir dir;
  LinuxFileSecurity sec;
  fs::create_directory(dir / "root");
  auto me = sec.user_sid().value();
  auto fd = sec.open_object(dir / "root").value();

  ASSERT_TRUE(sec.mark_foreign_owner_for_testing(dir / "root"));
  EXPECT_EQ(sec.owner_sid(fd.get()).value(), LinuxFileSecurity::foreign_sid());
  sec.deny_take_ownership = true;
  auto denied = sec.set_owner(fd.get(), me);
  ASSERT_FALSE(denied);
  EXPECT_EQ(denied.error().code, win::kAccessDenied);
  EXPECT_EQ(denied.error().text(), "Access is denied. (os error 5)");
  sec.deny_take_ownership = false;
  ASSERT_TRUE(sec.set_owner(fd.get(), me));
  EXPECT_EQ(sec.owner_sid(fd.get()).value(), me);

  EXPECT_EQ(sec.set_owner(fd.get(), "S-1-5-32-544").error().code, win::kInvalidParameter);
  if (::geteuid() != 0) {
    // Giving a file away needs a right an ordinary user lacks.
    auto away = sec.set_owner(fd.get(), sid_for_uid(0));
    ASSERT_FALSE(away);
    EXPECT_EQ(away.error().code, win::kAccessDenied);
  }
}
#endif

}  // namespace
}  // namespace platform
