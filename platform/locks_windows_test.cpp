#include <windows.h>

#include <fstream>
#include <random>
#include <string>

#include <gtest/gtest.h>

#include "base/win32.h"
#include "platform/fakes/temp_dir.h"
#include "platform/locks.h"

namespace platform {
namespace {

namespace fs = std::filesystem;

TEST(WindowsLocksTest, LockFileIsKeptAsItIsAndLinksAndDirectoriesAreRefused) {
  TempDir dir;
  auto locks = make_windows_locks();
  auto path = dir / "owner.lock";
  { std::ofstream(path) << "keep me"; }
  {
    auto held = locks->try_lock_exclusive(path);
    ASSERT_TRUE(held);
    // The lock covers the whole range a file can have: another handle cannot lock its last byte.
    base::win::UniqueHandle other(::CreateFileW(path.wstring().c_str(), GENERIC_READ | GENERIC_WRITE,
                                                FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
                                                OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr));
    ASSERT_TRUE(other);
    OVERLAPPED last{};
    last.Offset = MAXDWORD - 1;
    last.OffsetHigh = MAXDWORD;
    EXPECT_FALSE(::LockFileEx(other.get(), LOCKFILE_EXCLUSIVE_LOCK | LOCKFILE_FAIL_IMMEDIATELY, 0, 1, 0, &last));
    EXPECT_EQ(::GetLastError(), static_cast<DWORD>(ERROR_LOCK_VIOLATION));
  }
  std::ifstream in(path);
  std::string content;
  std::getline(in, content);
  EXPECT_EQ(content, "keep me");

  fs::create_directory(dir / "a-dir");
  auto r = locks->try_lock_exclusive(dir / "a-dir");
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().kind, LockFailure::Kind::kInvalidPath);

  auto unopenable = locks->try_lock_exclusive(dir / "missing-dir" / "x.lock");
  ASSERT_FALSE(unopenable);
  EXPECT_EQ(unopenable.error().kind, LockFailure::Kind::kOpenFailed);
  EXPECT_EQ(unopenable.error().error.code, win::kPathNotFound);
}

TEST(WindowsLocksTest, ALinkIsRefusedAndWhatItNamesIsNotMade) {
  TempDir dir;
  auto locks = make_windows_locks();
  auto link = dir / "a-link";
  if (!::CreateSymbolicLinkW(link.wstring().c_str(), (dir / "nowhere").wstring().c_str(),
                             SYMBOLIC_LINK_FLAG_ALLOW_UNPRIVILEGED_CREATE))
    GTEST_SKIP() << "symbolic links need a privilege this account lacks (" << ::GetLastError() << ")";
  if (base::win::running_under_wine() && ::GetFileAttributesW(link.wstring().c_str()) == INVALID_FILE_ATTRIBUTES)
    GTEST_SKIP() << "Wine: CreateSymbolicLinkW: reports success but makes no link";
  auto r = locks->try_lock_exclusive(link);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().kind, LockFailure::Kind::kInvalidPath);
  EXPECT_FALSE(fs::exists(dir / "nowhere"));
}

TEST(WindowsLocksTest, GlobalAndLocalAreSeparateNamespacesAndBadNamesAreRefused) {
  auto locks = make_windows_locks();
  const std::string leaf = "corvane-same-" + std::to_string(std::random_device{}());
  auto global = locks->create_named_mutex("Global\\" + leaf);
  ASSERT_TRUE(global);
  EXPECT_TRUE(locks->open_named_mutex("Global\\" + leaf));
  auto local = locks->open_named_mutex("Local\\" + leaf);
  ASSERT_FALSE(local);
  EXPECT_EQ(local.error().code, win::kFileNotFound);
  // A name without a namespace is the session's own.
  auto plain = locks->create_named_mutex(leaf);
  ASSERT_TRUE(plain);
  EXPECT_TRUE(locks->open_named_mutex("Local\\" + leaf));

  for (const char* bad : {"Other\\x", "Global\\", "Global\\a\\b", "Global\\.."}) {
    auto r = locks->create_named_mutex(bad);
    ASSERT_FALSE(r) << bad;
    EXPECT_EQ(r.error().code, win::kInvalidParameter) << bad;
  }
}

}  // namespace
}  // namespace platform
