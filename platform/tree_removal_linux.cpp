#include "platform/tree_removal.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include "platform/sys_error.h"

namespace platform {

namespace {

constexpr int kDirFlags = O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC;

base::Status fail_errno(int err) { return std::unexpected(from_errno(err).to_error()); }

}  // namespace

base::Result<bool> is_link(const std::filesystem::path& path) {
  struct stat st {};
  if (::lstat(path.c_str(), &st) != 0) return std::unexpected(from_errno(errno).to_error());
  return S_ISLNK(st.st_mode);
}

base::Result<base::UniqueFd> open_dir_beneath(const std::filesystem::path& base, std::span<const std::string> parts) {
  base::UniqueFd dir(::open(base.c_str(), kDirFlags));
  if (!dir) return std::unexpected(from_errno(errno).to_error());
  for (const std::string& part : parts) {
    base::UniqueFd next(::openat(dir.get(), part.c_str(), kDirFlags));
    if (!next) return std::unexpected(from_errno(errno).to_error());
    dir = std::move(next);
  }
  return dir;
}

base::Status remove_tree_at(int parent_fd, const std::string& name) {
  struct stat st {};
  if (::fstatat(parent_fd, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) {
    if (errno == ENOENT) return {};
    return fail_errno(errno);
  }
  if (!S_ISDIR(st.st_mode)) {
    if (::unlinkat(parent_fd, name.c_str(), 0) != 0 && errno != ENOENT) return fail_errno(errno);
    return {};
  }
  const int fd = ::openat(parent_fd, name.c_str(), kDirFlags);
  if (fd < 0) {
    // Replaced by a link or a file since the look: remove that entry itself.
    if (errno == ELOOP || errno == ENOTDIR) {
      if (::unlinkat(parent_fd, name.c_str(), 0) != 0 && errno != ENOENT) return fail_errno(errno);
      return {};
    }
    return fail_errno(errno);
  }
  DIR* listing = ::fdopendir(fd);
  if (listing == nullptr) {
    const int err = errno;
    ::close(fd);
    return fail_errno(err);
  }
  base::Status result;
  while (result) {
    errno = 0;
    const dirent* entry = ::readdir(listing);
    if (entry == nullptr) {
      if (errno != 0) result = fail_errno(errno);
      break;
    }
    const std::string child = entry->d_name;
    if (child == "." || child == "..") continue;
    result = remove_tree_at(::dirfd(listing), child);
  }
  ::closedir(listing);
  if (!result) return result;
  if (::unlinkat(parent_fd, name.c_str(), AT_REMOVEDIR) != 0 && errno != ENOENT) return fail_errno(errno);
  return {};
}

}  // namespace platform
