#include "storage/atomic_file.h"

#include <fcntl.h>
#include <sys/random.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>

#include <fmt/format.h>


namespace storage {
namespace {

namespace fs = std::filesystem;

constexpr std::string_view kMissingPrefix = "file not found: ";
constexpr int kTempAttempts = 16;

std::string random_suffix() {
  unsigned char bytes[6];
  if (::getrandom(bytes, sizeof bytes, 0) != static_cast<ssize_t>(sizeof bytes)) {
    // getrandom cannot fail for this size once the pool is ready; the pid keeps names apart anyway.
    return fmt::format("{}", ::getpid());
  }
  std::string s;
  for (unsigned char b : bytes) s += fmt::format("{:02x}", b);
  return s;
}

fs::path parent_of(const fs::path& path) {
  auto parent = path.parent_path();
  return parent.empty() ? fs::path(".") : parent;
}

base::Status fsync_dir(const fs::path& dir) {
  base::UniqueFd fd(::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (!fd) return base::fail(fmt::format("cannot open directory {}: {}", dir.string(), base::errno_text(errno)));
  if (::fsync(fd.get()) != 0)
    return base::fail(fmt::format("cannot flush directory {}: {}", dir.string(), base::errno_text(errno)));
  return {};
}

}  // namespace

base::Result<base::UniqueFd> open_nofollow(const fs::path& path, int flags, mode_t mode) {
  base::UniqueFd fd(::open(path.c_str(), flags | O_NOFOLLOW | O_CLOEXEC, mode));
  if (fd) return fd;
  int err = errno;
  if (err == ELOOP) return base::fail(fmt::format("refusing to follow a link: {}", path.string()));
  if (err == ENOENT) return base::fail(base::ErrorKind::kMissing, fmt::format("{}{}", kMissingPrefix, path.string()));
  return base::fail(fmt::format("cannot open {}: {}", path.string(), base::errno_text(err)));
}

base::Result<std::string> read_file_nofollow(const fs::path& path, std::size_t max_bytes) {
  auto fd = TRY(open_nofollow(path, O_RDONLY));
  struct stat st {};
  if (::fstat(fd.get(), &st) == 0 && !S_ISREG(st.st_mode))
    return base::fail(fmt::format("not a regular file: {}", path.string()));
  auto data = base::read_all(fd.get(), max_bytes);
  if (!data) return base::fail(fmt::format("cannot read {}: {}", path.string(), data.error().text));
  return data;
}

base::Result<std::string> read_prefix_nofollow(const fs::path& path, std::uint64_t max_bytes) {
  auto fd = TRY(open_nofollow(path, O_RDONLY));
  std::string out;
  std::array<char, 64 * 1024> buf{};
  while (out.size() <= max_bytes) {
    const std::size_t want = std::min<std::uint64_t>(buf.size(), max_bytes + 1 - out.size());
    const ssize_t got = ::read(fd.get(), buf.data(), want);
    if (got < 0) {
      if (errno == EINTR) continue;
      return base::fail(fmt::format("cannot read {}: {}", path.string(), base::errno_text(errno)));
    }
    if (got == 0) break;
    out.append(buf.data(), static_cast<std::size_t>(got));
  }
  return out;
}

std::expected<void, ReplaceFailure> replace_file_atomic(const fs::path& path, std::string_view data, mode_t mode) {
  fs::path dir = parent_of(path);
  fs::path tmp;
  base::UniqueFd fd;
  for (int i = 0; i < kTempAttempts && !fd; ++i) {
    tmp = dir / (atomic_write_temp_prefix(path) + random_suffix());
    fd.reset(::open(tmp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, mode));
    if (!fd && errno != EEXIST) return std::unexpected(ReplaceFailure{false, base::errno_text(errno)});
  }
  if (!fd) return std::unexpected(ReplaceFailure{false, "no free temporary name"});

  bool renaming = false;
  auto attempt = [&]() -> base::Status {
    // The umask may have narrowed the mode at creation; owner-only files must be exactly that.
    if (::fchmod(fd.get(), mode) != 0) return base::fail(base::errno_text(errno));
    TRY_STATUS(run_atomic_write_hook("write"));
    TRY_STATUS(base::write_all(fd.get(), data));
    TRY_STATUS(run_atomic_write_hook("sync"));
    if (::fsync(fd.get()) != 0) return base::fail(base::errno_text(errno));
    fd.reset();
    renaming = true;
    TRY_STATUS(run_atomic_write_hook("rename"));
    if (::rename(tmp.c_str(), path.c_str()) != 0) return base::fail(base::errno_text(errno));
    return {};
  };
  if (auto s = attempt(); !s) {
    fd.reset();
    ::unlink(tmp.c_str());
    return std::unexpected(ReplaceFailure{renaming, s.error().text});
  }
  // The rename is done; a failed directory flush only weakens durability after a crash.
  (void)fsync_dir(dir);
  return {};
}

base::Status write_file_atomic(const fs::path& path, std::string_view data, mode_t mode) {
  struct stat st {};
  if (::lstat(path.c_str(), &st) == 0) {
    if (S_ISLNK(st.st_mode)) return base::fail(fmt::format("refusing to follow a link: {}", path.string()));
    if (S_ISDIR(st.st_mode)) return base::fail(fmt::format("cannot replace a directory: {}", path.string()));
  }
  auto replaced = replace_file_atomic(path, data, mode);
  if (!replaced) return base::fail(fmt::format("cannot write {}: {}", path.string(), replaced.error().reason));
  return {};
}

base::Status create_private_dirs(const fs::path& dir) {
  if (dir.empty()) return {};
  struct stat st {};
  if (::lstat(dir.c_str(), &st) == 0) {
    if (S_ISLNK(st.st_mode)) return base::fail(fmt::format("refusing to follow a link: {}", dir.string()));
    if (!S_ISDIR(st.st_mode)) return base::fail(fmt::format("not a directory: {}", dir.string()));
    return {};
  }
  auto parent = dir.parent_path();
  if (!parent.empty() && parent != dir) {
    // Parents may legitimately be links (a home directory on another volume); only the leaf is ours.
    std::error_code ec;
    if (!fs::is_directory(parent, ec)) TRY_STATUS(create_private_dirs(parent));
  }
  if (::mkdir(dir.c_str(), kOwnerOnlyDirMode) != 0 && errno != EEXIST)
    return base::fail(fmt::format("cannot create directory {}: {}", dir.string(), base::errno_text(errno)));
  if (::lstat(dir.c_str(), &st) != 0 || !S_ISDIR(st.st_mode))
    return base::fail(fmt::format("not a directory: {}", dir.string()));
  return {};
}

base::Status make_owner_only(const fs::path& path) {
  // Through a descriptor, so a link swapped in after the check cannot redirect the change.
  auto fd = TRY(open_nofollow(path, O_RDONLY | O_NONBLOCK));
  struct stat st {};
  if (::fstat(fd.get(), &st) != 0)
    return base::fail(fmt::format("cannot inspect {}: {}", path.string(), base::errno_text(errno)));
  mode_t mode = S_ISDIR(st.st_mode) ? kOwnerOnlyDirMode : kOwnerOnlyFileMode;
  if (::fchmod(fd.get(), mode) != 0)
    return base::fail(fmt::format("cannot set permissions of {}: {}", path.string(), base::errno_text(errno)));
  return {};
}

}  // namespace storage
