#include "platform/file_security.h"

#include <sys/stat.h>
#ifdef _WIN32
#include <windows.h>
// After windows.h, which they need.
#include <aclapi.h>
#include <sddl.h>

#include "base/win32.h"
#else
#include <unistd.h>
#endif

#include <fstream>
#include <regex>

#include <gtest/gtest.h>

#include "platform/fakes/file_security_fake.h"
#include "platform/fakes/temp_dir.h"

namespace platform {
namespace {

namespace fs = std::filesystem;

#ifdef _WIN32
constexpr const char* kSystemName = "Windows";

// A symbolic link as an unprivileged user may make one (developer mode); false when the system
// allows this account none.
bool make_link(const fs::path& target, const fs::path& link, bool directory) {
  DWORD flags = SYMBOLIC_LINK_FLAG_ALLOW_UNPRIVILEGED_CREATE | (directory ? SYMBOLIC_LINK_FLAG_DIRECTORY : 0);
  return ::CreateSymbolicLinkW(link.c_str(), target.c_str(), flags) != 0;
}

// Whether the object's DACL is protected and grants its owner, and nobody else, full access.
::testing::AssertionResult owner_only(const fs::path& p, bool) {
  PSID owner = nullptr;
  PACL dacl = nullptr;
  PSECURITY_DESCRIPTOR sd = nullptr;
  DWORD rc = ::GetNamedSecurityInfoW(p.c_str(), SE_FILE_OBJECT, OWNER_SECURITY_INFORMATION | DACL_SECURITY_INFORMATION,
                                     &owner, nullptr, &dacl, nullptr, &sd);
  if (rc != ERROR_SUCCESS) return ::testing::AssertionFailure() << "GetNamedSecurityInfo: " << rc;
  std::unique_ptr<void, decltype(&::LocalFree)> owned(sd, &::LocalFree);
  SECURITY_DESCRIPTOR_CONTROL control = 0;
  DWORD revision = 0;
  ::GetSecurityDescriptorControl(sd, &control, &revision);
  if (!(control & SE_DACL_PROTECTED)) return ::testing::AssertionFailure() << "the DACL inherits";
  if (dacl == nullptr) return ::testing::AssertionFailure() << "no DACL: open to everyone";
  if (dacl->AceCount != 1) return ::testing::AssertionFailure() << dacl->AceCount << " entries";
  void* ace = nullptr;
  ::GetAce(dacl, 0, &ace);
  auto* allowed = static_cast<ACCESS_ALLOWED_ACE*>(ace);
  if (allowed->Header.AceType != ACCESS_ALLOWED_ACE_TYPE) return ::testing::AssertionFailure() << "not an allow entry";
  if (!::EqualSid(reinterpret_cast<PSID>(&allowed->SidStart), owner))
    return ::testing::AssertionFailure() << "the entry is not the owner's";
  return ::testing::AssertionSuccess();
}

// Opens the object to every account, as a file made in a shared folder may be.
void open_to_others(const fs::path& p) {
  PSECURITY_DESCRIPTOR sd = nullptr;
  ASSERT_TRUE(::ConvertStringSecurityDescriptorToSecurityDescriptorW(L"D:(A;;FA;;;WD)", SDDL_REVISION_1, &sd, nullptr));
  BOOL present = FALSE, defaulted = FALSE;
  PACL dacl = nullptr;
  ::GetSecurityDescriptorDacl(sd, &present, &dacl, &defaulted);
  EXPECT_EQ(::SetNamedSecurityInfoW(const_cast<wchar_t*>(p.c_str()), SE_FILE_OBJECT,
                                    DACL_SECURITY_INFORMATION | UNPROTECTED_DACL_SECURITY_INFORMATION, nullptr,
                                    nullptr, dacl, nullptr),
            static_cast<DWORD>(ERROR_SUCCESS));
  ::LocalFree(sd);
}
#else
constexpr const char* kSystemName = "Linux";

bool make_link(const fs::path& target, const fs::path& link, bool directory) {
  std::error_code ec;
  if (directory) fs::create_directory_symlink(target, link, ec);
  else fs::create_symlink(target, link, ec);
  return !ec;
}

::testing::AssertionResult owner_only(const fs::path& p, bool directory) {
  struct stat st {};
  if (::lstat(p.c_str(), &st) != 0) return ::testing::AssertionFailure() << "cannot inspect " << p;
  const mode_t want = directory ? 0700 : 0600;
  if ((st.st_mode & 07777) != want) return ::testing::AssertionFailure() << "mode " << std::oct << (st.st_mode & 07777);
  return ::testing::AssertionSuccess();
}

void open_to_others(const fs::path& p) { ::chmod(p.c_str(), fs::is_directory(p) ? 0755 : 0644); }
#endif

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
  ASSERT_TRUE(make_link(dir_ / "root", dir_ / "junction", true));
  ASSERT_TRUE(make_link(dir_ / "token", dir_ / "token-link", false));
  ASSERT_TRUE(make_link(dir_ / "elsewhere", dir_ / "dangling", false));
#ifdef _WIN32
  if (base::win::running_under_wine() && ::GetFileAttributesW((dir_ / "token-link").c_str()) == INVALID_FILE_ATTRIBUTES)
    GTEST_SKIP() << "Wine: CreateSymbolicLinkW: reports success and makes no link";
#endif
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
#ifdef _WIN32
  if (base::win::running_under_wine())
    GTEST_SKIP() << "Wine: SetSecurityInfo(DACL) and CreateFileW's security descriptor: a file's DACL is kept as "
                    "its unix mode and read back as SYSTEM, owner and Everyone entries, not protected";
#endif
  EXPECT_TRUE(owner_only(token, false));
  EXPECT_TRUE(owner_only(dir_ / "shared", false));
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
