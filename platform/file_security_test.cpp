#include "platform/file_security.h"

#include <sys/stat.h>
#include <unistd.h>

#include <fstream>
#include <regex>

#include <gtest/gtest.h>

#include "platform/fakes/file_security_fake.h"
#include "platform/fakes/temp_dir.h"

namespace platform {
namespace {

namespace fs = std::filesystem;

mode_t mode_of(const fs::path& p) {
  struct stat st {};
  EXPECT_EQ(::lstat(p.c_str(), &st), 0);
  return st.st_mode & 07777;
}

TEST(FileSecurityTest, UserSidIsStableAndMapsBack) {
  LinuxFileSecurity sec;
  auto sid = sec.user_sid();
  ASSERT_TRUE(sid);
  EXPECT_EQ(*sid, sec.user_sid().value());
  EXPECT_EQ(*sid, sid_for_uid(::geteuid()));
  EXPECT_EQ(uid_for_sid(*sid), ::geteuid());
  EXPECT_EQ(sid_for_uid(0), "S-1-5-18");
  EXPECT_EQ(uid_for_sid("S-1-5-18"), 0u);
  EXPECT_TRUE(std::regex_match(sid_for_uid(1000), std::regex(R"(S-1-5-21-\d+-\d+-\d+-1000)")));
  for (const char* bad : {"S-1-5-32-544", "", "S-1-5-21-1-2-3-x", "S-1-5-18-1"}) EXPECT_FALSE(uid_for_sid(bad)) << bad;
  EXPECT_NE(LinuxFileSecurity::foreign_sid(), *sid);
}

TEST(FileSecurityTest, ObjectsOpenWithoutFollowingLinks) {
  TempDir dir;
  LinuxFileSecurity sec;
  { std::ofstream(dir / "token") << std::string(32, 'x'); }
  fs::create_directory(dir / "root");
  fs::create_directory_symlink(dir / "root", dir / "junction");
  fs::create_symlink(dir / "token", dir / "token-link");

  struct Case {
    const char* name;
    bool directory, reparse, disk_file;
  } cases[] = {
      {"token", false, false, true}, {"root", true, false, false},
      {"junction", false, true, false}, {"token-link", false, true, false},
  };
  for (const auto& c : cases) {
    auto fd = sec.open_object(dir / c.name);
    ASSERT_TRUE(fd) << c.name;
    auto f = sec.facts(fd->get());
    ASSERT_TRUE(f) << c.name;
    EXPECT_EQ(f->directory, c.directory) << c.name;
    EXPECT_EQ(f->reparse_point, c.reparse) << c.name;
    EXPECT_EQ(f->disk_file, c.disk_file) << c.name;
  }
  EXPECT_EQ(sec.facts(sec.open_object(dir / "token")->get())->size, 32u);
  EXPECT_EQ(sec.open_object(dir / "absent").error().code, win::kFileNotFound);
  EXPECT_EQ(sec.open_object(dir / "absent-dir" / "x").error().code, win::kPathNotFound);
  EXPECT_EQ(sec.open_object(dir / "token" / "x").error().code, win::kPathNotFound);
}

TEST(FileSecurityTest, OwnerQueryForeignOwnerHookAndTakingOwnership) {
  TempDir dir;
  LinuxFileSecurity sec;
  fs::create_directory(dir / "root");
  auto me = sec.user_sid().value();
  auto fd = sec.open_object(dir / "root").value();
  EXPECT_EQ(sec.owner_sid(fd.get()).value(), me);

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

TEST(FileSecurityTest, OwnerOnlyAccessAndExclusiveCreation) {
  TempDir dir;
  LinuxFileSecurity sec;
  auto token = dir / ".rezoz-avudi-service-owner-token";
  ::umask(022);
  auto created = sec.create_owner_only_file(token);
  ASSERT_TRUE(created);
  EXPECT_EQ(mode_of(token), 0600u);
  EXPECT_EQ(sec.create_owner_only_file(token).error().code, win::kAlreadyExists);
  fs::create_symlink(dir / "elsewhere", dir / "link");
  EXPECT_EQ(sec.create_owner_only_file(dir / "link").error().code, win::kAlreadyExists);
  EXPECT_FALSE(fs::exists(dir / "elsewhere"));

  ::chmod(token.c_str(), 0644);
  fs::create_directory(dir / "d");
  ::chmod((dir / "d").c_str(), 0755);
  ASSERT_TRUE(sec.restrict_to_owner(sec.open_object(token)->get()));
  ASSERT_TRUE(sec.restrict_to_owner(sec.open_object(dir / "d")->get()));
  EXPECT_EQ(mode_of(token), 0600u);
  EXPECT_EQ(mode_of(dir / "d"), 0700u);
  EXPECT_FALSE(sec.restrict_to_owner(sec.open_object(dir / "link")->get()));
}

TEST(FileSecurityTest, FakeInjectsOpenAndOwnershipFailures) {
  TempDir dir;
  FakeFileSecurity sec;
  fs::create_directory(dir / "root");
  sec.open_errors[(dir / "root" / "pelk-instance.lock").string()] = win::kAccessDenied;
  EXPECT_EQ(sec.open_object(dir / "root" / "pelk-instance.lock").error().code, win::kAccessDenied);
  ASSERT_TRUE(sec.mark_foreign(dir / "root"));
  auto fd = sec.open_object(dir / "root").value();
  EXPECT_EQ(sec.owner_sid(fd.get()).value(), LinuxFileSecurity::foreign_sid());
  sec.set_owner_error = 1307;
  EXPECT_EQ(sec.set_owner(fd.get(), sec.user_sid().value()).error().code, 1307u);
}

}  // namespace
}  // namespace platform
