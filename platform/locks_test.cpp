#include "platform/locks.h"

#include <unistd.h>

#include <fstream>

#include <gtest/gtest.h>

#include "base/process.h"
#include "platform/fakes/locks_fake.h"
#include "platform/fakes/paths_fake.h"
#include "platform/fakes/temp_dir.h"

namespace platform {
namespace {

namespace fs = std::filesystem;
using Kind = LockFailure::Kind;

TEST(LinuxLocksTest, LockFileIsKeptAsItIsAndLinksAndDirectoriesAreRefused) {
  TempDir dir;
  FakePaths paths(dir.path());
  auto locks = make_linux_locks(paths);
  auto path = dir / "owner.lock";
  { std::ofstream(path) << "keep me"; }
  {
    auto held = locks->try_lock_exclusive(path);
    ASSERT_TRUE(held);
  }
  std::ifstream in(path);
  std::string content;
  std::getline(in, content);
  EXPECT_EQ(content, "keep me");

  fs::create_directory(dir / "a-dir");
  fs::create_symlink(path, dir / "a-link");
  fs::create_symlink(dir / "nowhere", dir / "dangling");
  for (const char* name : {"a-dir", "a-link", "dangling"}) {
    auto r = locks->try_lock_exclusive(dir / name);
    ASSERT_FALSE(r) << name;
    EXPECT_EQ(r.error().kind, Kind::kInvalidPath) << name;
  }
  EXPECT_FALSE(fs::exists(dir / "nowhere"));
  auto unopenable = locks->try_lock_exclusive(dir / "missing-dir" / "x.lock");
  ASSERT_FALSE(unopenable);
  EXPECT_EQ(unopenable.error().kind, Kind::kOpenFailed);
}

TEST(LinuxLocksTest, AnotherProcessHoldingTheLockIsSeen) {
  if (!fs::exists("/usr/bin/flock")) GTEST_SKIP() << "flock(1) is not installed";
  base::ignore_sigpipe();
  TempDir dir;
  FakePaths paths(dir.path());
  auto locks = make_linux_locks(paths);
  auto path = dir / "owner.lock";
  base::ProcessOptions o;
  // -o: only flock itself holds the lock, so its end releases it.
  o.executable = "/usr/bin/flock";
  o.args = {"-x", "-o", path.string(), "/bin/sh", "-c", "echo locked; sleep 30"};
  auto child = base::Child::spawn(o);
  ASSERT_TRUE(child);
  auto line = child->read(base::Child::Stream::kOut, std::chrono::seconds(5));
  ASSERT_TRUE(line && line->has_value());
  auto r = locks->try_lock_exclusive(path);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().kind, Kind::kBusy);
  ASSERT_TRUE(child->kill());
  ASSERT_TRUE(child->wait_for(std::chrono::seconds(5)));
  EXPECT_TRUE(locks->try_lock_exclusive(path));
}

TEST(LinuxLocksTest, MutexNamesAndNamespaces) {
  struct Case {
    const char* name;
    bool ok;
    const char* ns;
  } cases[] = {
      {"Global\\Corvane-TUN-owner", true, "Global"}, {"Local\\x", true, "Local"}, {"plain", true, "Local"},
      {"Other\\x", false, ""}, {"Global\\", false, ""}, {"Global\\a\\b", false, ""}, {"Global\\a/b", false, ""},
      {"Global\\..", false, ""},
  };
  for (const auto& c : cases) {
    auto r = split_mutex_name(c.name);
    EXPECT_EQ(r.has_value(), c.ok) << c.name;
    if (r) {
      EXPECT_EQ(r->first, c.ns) << c.name;
    } else {
      EXPECT_EQ(r.error().code, win::kInvalidParameter) << c.name;
    }
  }
  TempDir dir;
  FakePaths paths(dir.path());
  auto locks = make_linux_locks(paths);
  auto global = locks->create_named_mutex("Global\\same");
  ASSERT_TRUE(global);
  EXPECT_TRUE(locks->open_named_mutex("Global\\same"));
  EXPECT_FALSE(locks->open_named_mutex("Local\\same"));
}

}  // namespace
}  // namespace platform
