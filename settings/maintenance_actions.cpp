#include "settings/maintenance_actions.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include "base/fs.h"
#include "platform/sys_error.h"
#include "settings/constants.h"

namespace settings {

namespace fs = std::filesystem;

namespace {

constexpr int kDirFlags = O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC;

base::Status fail_errno(int err) { return std::unexpected(platform::from_errno(err).to_error()); }

// The target's own names, below the cache directory.
std::vector<std::string> components(std::string_view relative) {
  std::vector<std::string> out;
  for (const auto& part : fs::path(relative)) out.push_back(part.string());
  return out;
}

// The target, each directory between it and the cache directory, and the cache directory itself
// must each be what they say: a link or junction anywhere on that way is refused.
base::Status check_way(const fs::path& cache_dir, const std::vector<std::string>& parts) {
  std::vector<fs::path> way{cache_dir};
  for (const auto& part : parts) way.push_back(way.back() / part);
  for (auto it = way.rbegin(); it != way.rend(); ++it) {
    struct stat st {};
    if (::lstat(it->c_str(), &st) != 0) return fail_errno(errno);
    if (S_ISLNK(st.st_mode)) return base::fail(std::string(kCachePathUnsafeText));
  }
  return {};
}

// Opens the directory holding the target by walking down from the cache directory, never
// through a link, so nothing swapped in after the check can lead outside.
base::Result<base::UniqueFd> open_parent(const fs::path& cache_dir, const std::vector<std::string>& parts) {
  base::UniqueFd dir(::open(cache_dir.c_str(), kDirFlags));
  if (!dir) return std::unexpected(platform::from_errno(errno).to_error());
  for (std::size_t i = 0; i + 1 < parts.size(); ++i) {
    base::UniqueFd next(::openat(dir.get(), parts[i].c_str(), kDirFlags));
    if (!next) return std::unexpected(platform::from_errno(errno).to_error());
    dir = std::move(next);
  }
  return dir;
}

}  // namespace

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

base::Result<bool> clear_web_caches(const fs::path& cache_dir) {
  bool removed = false;
  for (std::string_view target : kWebCacheTargets) {
    const fs::path path = cache_dir / target;
    struct stat st {};
    if (::stat(path.c_str(), &st) != 0) continue;
    const std::vector<std::string> parts = components(target);
    TRY_STATUS(check_way(cache_dir, parts));
    auto parent = open_parent(cache_dir, parts);
    if (!parent || !remove_tree_at(parent->get(), parts.back()))
      return base::fail(std::string(kCacheRemoveFailedText));
    removed = true;
  }
  return removed;
}

base::Result<std::string> run_maintenance_action(const platform::Paths& paths, WebViewWindows& windows,
                                                 const std::string& action) {
  if (action == "dns") return base::fail(std::string(kDnsFlushUnsupportedText));
  if (action != "cache") return base::fail(std::string(kMaintenanceActionUnknownText));
  const fs::path cache_dir = TRY(paths.cache_dir());
  const bool removed = TRY(clear_web_caches(cache_dir));
  for (const std::string& label : windows.labels()) {
    if (!label.starts_with(kSupportPlayerWindowPrefix)) continue;
    if (!windows.clear_browsing_data(label)) return base::fail(std::string(kSupportCacheFailedText));
  }
  return std::string(removed ? kCacheClearedText : kCacheEmptyText);
}

}  // namespace settings
