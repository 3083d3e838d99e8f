#include "storage/files.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>

namespace storage {

int open_flags(OpenFor purpose) {
  switch (purpose) {
    case OpenFor::kAppending: return O_WRONLY | O_APPEND | O_CREAT;
    case OpenFor::kReplacing: return O_WRONLY | O_CREAT | O_TRUNC;
    case OpenFor::kReading: return O_RDONLY | O_NONBLOCK;
    case OpenFor::kCreatingNew: return O_WRONLY | O_CREAT | O_EXCL;
  }
  return O_RDONLY;
}

base::UniqueFd open_for_reading(const std::filesystem::path& path, bool follow_links, bool nonblocking) {
  int flags = O_RDONLY | O_CLOEXEC;
  if (!follow_links) flags |= O_NOFOLLOW;
  if (nonblocking) flags |= O_NONBLOCK;
  return base::UniqueFd(::open(path.c_str(), flags));
}

void set_blocking(int fd) {
  int flags = ::fcntl(fd, F_GETFL);
  if (flags >= 0) ::fcntl(fd, F_SETFL, flags & ~O_NONBLOCK);
}

bool set_mode(int fd, std::uint32_t mode) { return ::fchmod(fd, static_cast<mode_t>(mode)) == 0; }

bool rename_file(const std::filesystem::path& from, const std::filesystem::path& to) {
  return ::rename(from.c_str(), to.c_str()) == 0;
}

bool link_file(const std::filesystem::path& from, const std::filesystem::path& to) {
  return ::link(from.c_str(), to.c_str()) == 0;
}

base::Status remove_file(const std::filesystem::path& path) {
  if (::unlink(path.c_str()) != 0 && errno != ENOENT) return base::fail(base::errno_text(errno));
  return {};
}

void flush_directory(const std::filesystem::path& dir) {
  base::UniqueFd fd(::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (fd) (void)::fsync(fd.get());
}

bool path_missing(const std::filesystem::path& path) {
  struct stat st {};
  return ::lstat(path.c_str(), &st) != 0 && errno == ENOENT;
}

namespace {

EntryKind kind_of(int result, const struct stat& st) {
  if (result != 0) return errno == ENOENT ? EntryKind::kMissing : EntryKind::kUnknown;
  if (S_ISLNK(st.st_mode)) return EntryKind::kLink;
  if (S_ISDIR(st.st_mode)) return EntryKind::kDirectory;
  if (S_ISREG(st.st_mode)) return EntryKind::kFile;
  return EntryKind::kOther;
}

}  // namespace

EntryKind entry_kind(const std::filesystem::path& path) {
  struct stat st {};
  const int result = ::lstat(path.c_str(), &st);
  return kind_of(result, st);
}

EntryKind entry_kind_in_dir(int dir_fd, const std::string& name) {
  struct stat st {};
  const int result = ::fstatat(dir_fd, name.c_str(), &st, AT_SYMLINK_NOFOLLOW);
  return kind_of(result, st);
}

base::UniqueFd open_directory_nofollow(const std::filesystem::path& path) {
  return base::UniqueFd(::open(path.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
}

base::UniqueFd open_directory(const std::filesystem::path& path) {
  return base::UniqueFd(::open(path.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
}

bool flush_file(int fd) { return ::fsync(fd) == 0; }

base::UniqueFd open_in_dir_for_reading(int dir_fd, const std::string& name) {
  return base::UniqueFd(::openat(dir_fd, name.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
}

base::UniqueFd create_new_in_dir(int dir_fd, const std::string& name, std::uint32_t mode) {
  return base::UniqueFd(
      ::openat(dir_fd, name.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, static_cast<mode_t>(mode)));
}

base::UniqueFd open_or_create_dir_in_dir(int dir_fd, const std::string& name) {
  if (::mkdirat(dir_fd, name.c_str(), 0700) != 0 && errno != EEXIST) return base::UniqueFd();
  return base::UniqueFd(::openat(dir_fd, name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
}

base::Result<std::filesystem::path> create_fresh_private_dir(const std::filesystem::path& parent, const std::string& prefix) {
  std::string name = (parent / (prefix + "XXXXXX")).string();
  if (::mkdtemp(name.data()) == nullptr) return base::fail(base::errno_text(errno));
  return std::filesystem::path(name);
}

bool rename_in_dir(int dir_fd, const std::string& from, const std::string& to) {
  return ::renameat(dir_fd, from.c_str(), dir_fd, to.c_str()) == 0;
}

bool link_in_dir(int dir_fd, const std::string& from, const std::string& to) {
  return ::linkat(dir_fd, from.c_str(), dir_fd, to.c_str(), 0) == 0;
}

base::Status remove_in_dir(int dir_fd, const std::string& name) {
  if (::unlinkat(dir_fd, name.c_str(), 0) != 0 && errno != ENOENT) return base::fail(base::errno_text(errno));
  return {};
}

base::Result<OpenFileFacts> open_file_facts(int fd) {
  struct stat st {};
  if (::fstat(fd, &st) != 0) return base::fail(base::errno_text(errno));
  return OpenFileFacts{S_ISREG(st.st_mode), static_cast<std::uint64_t>(st.st_size)};
}

base::Result<std::size_t> read_some(int fd, void* out, std::size_t size) {
  for (;;) {
    const ssize_t n = ::read(fd, out, size);
    if (n >= 0) return static_cast<std::size_t>(n);
    if (errno != EINTR) return base::fail(base::errno_text(errno));
  }
}

std::optional<FileIdentity> file_identity(const std::filesystem::path& path) {
  struct statx sx {};
  if (::statx(AT_FDCWD, path.c_str(), AT_SYMLINK_NOFOLLOW, STATX_INO | STATX_BTIME, &sx) != 0)
    return std::nullopt;
  FileIdentity identity;
  identity.device = makedev(sx.stx_dev_major, sx.stx_dev_minor);
  identity.inode = sx.stx_ino;
  if (sx.stx_mask & STATX_BTIME)
    identity.created_ns = static_cast<std::int64_t>(sx.stx_btime.tv_sec) * 1'000'000'000 + sx.stx_btime.tv_nsec;
  return identity;
}

}  // namespace storage
