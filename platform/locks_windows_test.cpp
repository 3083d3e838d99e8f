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

// Starts lock_holder.exe (beside this program) on `path` in a job that ends it with this process.
struct Holder {
  base::win::UniqueHandle job, process, to_child, from_child;
};

Holder start_holder(const fs::path& path) {
  Holder holder;
  holder.job.reset(::CreateJobObjectW(nullptr, nullptr));
  JOBOBJECT_EXTENDED_LIMIT_INFORMATION limits{};
  limits.BasicLimitInformation.LimitFlags = JOB_OBJECT_LIMIT_KILL_ON_JOB_CLOSE;
  EXPECT_TRUE(::SetInformationJobObject(holder.job.get(), JobObjectExtendedLimitInformation, &limits, sizeof(limits)));
  SECURITY_ATTRIBUTES inherit{sizeof(inherit), nullptr, TRUE};
  HANDLE child_in = nullptr, child_out = nullptr, in_write = nullptr, out_read = nullptr;
  EXPECT_TRUE(::CreatePipe(&child_in, &in_write, &inherit, 0));
  EXPECT_TRUE(::CreatePipe(&out_read, &child_out, &inherit, 0));
  base::win::UniqueHandle child_in_owned(child_in), child_out_owned(child_out);
  holder.to_child.reset(in_write);
  holder.from_child.reset(out_read);
  ::SetHandleInformation(in_write, HANDLE_FLAG_INHERIT, 0);
  ::SetHandleInformation(out_read, HANDLE_FLAG_INHERIT, 0);

  wchar_t self[MAX_PATH];
  DWORD n = ::GetModuleFileNameW(nullptr, self, MAX_PATH);
  const fs::path program = fs::path(std::wstring(self, n)).parent_path() / "lock_holder.exe";
  std::wstring command = L"\"" + program.wstring() + L"\" \"" + path.wstring() + L"\"";
  STARTUPINFOW startup{};
  startup.cb = sizeof(startup);
  startup.dwFlags = STARTF_USESTDHANDLES;
  startup.hStdInput = child_in;
  startup.hStdOutput = child_out;
  startup.hStdError = ::GetStdHandle(STD_ERROR_HANDLE);
  PROCESS_INFORMATION info{};
  EXPECT_TRUE(::CreateProcessW(program.wstring().c_str(), command.data(), nullptr, nullptr, TRUE, CREATE_SUSPENDED,
                               nullptr, nullptr, &startup, &info))
      << ::GetLastError();
  holder.process.reset(info.hProcess);
  base::win::UniqueHandle thread(info.hThread);
  EXPECT_TRUE(::AssignProcessToJobObject(holder.job.get(), info.hProcess));
  ::ResumeThread(info.hThread);
  return holder;
}

TEST(WindowsLocksTest, ALockHeldByAnotherProcessIsSeenUntilItEnds) {
  TempDir dir;
  auto locks = make_windows_locks();
  auto path = dir / "owner.lock";
  Holder holder = start_holder(path);
  ASSERT_TRUE(holder.process);
  // Its line comes once it holds the lock (or never, and the read ends with its end).
  char line[8] = {};
  DWORD got = 0;
  ASSERT_TRUE(::ReadFile(holder.from_child.get(), line, 7, &got, nullptr));
  ASSERT_EQ(std::string(line, got), "locked\n");

  auto busy = locks->try_lock_exclusive(path);
  ASSERT_FALSE(busy);
  EXPECT_EQ(busy.error().kind, LockFailure::Kind::kBusy);
  EXPECT_EQ(busy.error().error.code, win::kLockViolation);

  holder.to_child.reset();
  ASSERT_EQ(::WaitForSingleObject(holder.process.get(), INFINITE), WAIT_OBJECT_0);
  EXPECT_TRUE(locks->try_lock_exclusive(path));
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
