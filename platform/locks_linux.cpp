#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include "storage/atomic_file.h"
#include "base/fs.h"
#include "platform/locks.h"

namespace platform {
namespace {

namespace fs = std::filesystem;

class FdLock final : public LockHandle {
 public:
  explicit FdLock(base::UniqueFd fd) : fd_(std::move(fd)) {}

 private:
  base::UniqueFd fd_;  // closing the descriptor releases its flock
};

int flock_retry(int fd, int op) {
  int rc;
  do rc = ::flock(fd, op);
  while (rc != 0 && errno == EINTR);
  return rc;
}

class LinuxLocks final : public Locks {
 public:
  explicit LinuxLocks(const Paths& paths) : paths_(paths) {}

  std::expected<std::unique_ptr<LockHandle>, LockFailure> try_lock_exclusive(const fs::path& path) override {
    struct stat st {};
    if (::lstat(path.c_str(), &st) == 0 && (S_ISDIR(st.st_mode) || S_ISLNK(st.st_mode)))
      return std::unexpected(LockFailure{LockFailure::Kind::kInvalidPath, sys_error(win::kAccessDenied)});
    base::UniqueFd fd(::open(path.c_str(), O_RDWR | O_CREAT | O_NOFOLLOW | O_CLOEXEC | O_NONBLOCK, 0600));
    if (!fd) {
      auto kind = errno == ELOOP ? LockFailure::Kind::kInvalidPath : LockFailure::Kind::kOpenFailed;
      return std::unexpected(LockFailure{kind, from_errno(errno)});
    }
    if (flock_retry(fd.get(), LOCK_EX | LOCK_NB) != 0)
      return std::unexpected(LockFailure{LockFailure::Kind::kBusy, from_errno(errno)});
    return std::make_unique<FdLock>(std::move(fd));
  }

  SysResult<std::unique_ptr<LockHandle>> open_named_mutex(std::string_view name) override {
    auto file = TRY(mutex_file(name));
    base::UniqueFd fd(::open(file.c_str(), O_RDWR | O_NOFOLLOW | O_CLOEXEC));
    if (!fd) return errno_fail(errno);
    // A holder keeps a shared lock; a file nobody holds is what an ended holder left behind.
    if (flock_retry(fd.get(), LOCK_EX | LOCK_NB) == 0) {
      ::flock(fd.get(), LOCK_UN);
      return sys_fail(win::kFileNotFound);
    }
    if (errno != EWOULDBLOCK) return errno_fail(errno);
    if (flock_retry(fd.get(), LOCK_SH | LOCK_NB) != 0) {
      // The last holder let go between the two calls.
      if (errno == EWOULDBLOCK) return sys_fail(win::kFileNotFound);
      return errno_fail(errno);
    }
    return std::make_unique<FdLock>(std::move(fd));
  }

  SysResult<std::unique_ptr<LockHandle>> create_named_mutex(std::string_view name) override {
    auto file = TRY(mutex_file(name));
    if (auto s = storage::create_private_dirs(file.parent_path()); !s) return sys_fail(win::kPathNotFound);
    base::UniqueFd fd(::open(file.c_str(), O_RDWR | O_CREAT | O_NOFOLLOW | O_CLOEXEC, 0600));
    if (!fd) return errno_fail(errno);
    if (flock_retry(fd.get(), LOCK_SH) != 0) return errno_fail(errno);
    return std::make_unique<FdLock>(std::move(fd));
  }

 private:
  SysResult<fs::path> mutex_file(std::string_view name) {
    auto [ns, leaf] = TRY(split_mutex_name(name));
    auto run = paths_.runtime_dir();
    if (!run) return sys_fail(win::kPathNotFound);
    return *run / "objects" / ns / (leaf + ".mutex");
  }

  const Paths& paths_;
};

}  // namespace

std::unique_ptr<Locks> make_linux_locks(const Paths& paths) { return std::make_unique<LinuxLocks>(paths); }

}  // namespace platform
