#include <windows.h>

#include "base/win32.h"
#include "platform/locks.h"

namespace platform {
namespace {

namespace fs = std::filesystem;
using base::win::UniqueHandle;

class HandleLock final : public LockHandle {
 public:
  explicit HandleLock(UniqueHandle h) : h_(std::move(h)) {}

 private:
  UniqueHandle h_;  // closing the handle releases its lock, or the last reference to a mutex
};

bool is_directory_or_link(DWORD attributes) {
  return (attributes & (FILE_ATTRIBUTE_DIRECTORY | FILE_ATTRIBUTE_REPARSE_POINT)) != 0;
}

LockFailure failure(LockFailure::Kind kind, DWORD code) { return LockFailure{kind, sys_error(code)}; }

class WindowsLocks final : public Locks {
 public:
  std::expected<std::unique_ptr<LockHandle>, LockFailure> try_lock_exclusive(const fs::path& path) override {
    const std::wstring name = path.wstring();
    if (DWORD attributes = ::GetFileAttributesW(name.c_str());
        attributes != INVALID_FILE_ATTRIBUTES && is_directory_or_link(attributes))
      return std::unexpected(failure(LockFailure::Kind::kInvalidPath, ERROR_ACCESS_DENIED));
    // Others may read, write and delete the file: the lock, not the sharing mode, is what excludes.
    // The reparse point itself is opened, never what it points to.
    UniqueHandle h(::CreateFileW(name.c_str(), GENERIC_READ | GENERIC_WRITE,
                                 FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr, OPEN_ALWAYS,
                                 FILE_ATTRIBUTE_NORMAL | FILE_FLAG_OPEN_REPARSE_POINT, nullptr));
    if (!h) return std::unexpected(failure(LockFailure::Kind::kOpenFailed, ::GetLastError()));
    // What was opened, checked on the handle: a link made after the look above is refused too.
    BY_HANDLE_FILE_INFORMATION info{};
    if (!::GetFileInformationByHandle(h.get(), &info))
      return std::unexpected(failure(LockFailure::Kind::kOpenFailed, ::GetLastError()));
    if (is_directory_or_link(info.dwFileAttributes))
      return std::unexpected(failure(LockFailure::Kind::kInvalidPath, ERROR_ACCESS_DENIED));
    OVERLAPPED whole{};
    if (!::LockFileEx(h.get(), LOCKFILE_EXCLUSIVE_LOCK | LOCKFILE_FAIL_IMMEDIATELY, 0, MAXDWORD, MAXDWORD, &whole))
      return std::unexpected(failure(LockFailure::Kind::kBusy, ::GetLastError()));
    return std::make_unique<HandleLock>(std::move(h));
  }

  SysResult<std::unique_ptr<LockHandle>> open_named_mutex(std::string_view name) override {
    auto object = TRY(object_name(name));
    UniqueHandle h(::OpenMutexW(SYNCHRONIZE, FALSE, object.c_str()));
    if (!h) return sys_fail(::GetLastError());
    return std::make_unique<HandleLock>(std::move(h));
  }

  SysResult<std::unique_ptr<LockHandle>> create_named_mutex(std::string_view name) override {
    auto object = TRY(object_name(name));
    // Not owned: the mutex marks that a holder exists, for as long as a handle to it is open.
    UniqueHandle h(::CreateMutexW(nullptr, FALSE, object.c_str()));
    if (!h) return sys_fail(::GetLastError());
    return std::make_unique<HandleLock>(std::move(h));
  }

 private:
  // The kernel object's name: the same rules as everywhere, and a name without a namespace is
  // the session's own.
  static SysResult<std::wstring> object_name(std::string_view name) {
    auto [ns, leaf] = TRY(split_mutex_name(name));
    return base::win::wide(ns + "\\" + leaf);
  }
};

}  // namespace

std::unique_ptr<Locks> make_windows_locks() { return std::make_unique<WindowsLocks>(); }

}  // namespace platform
