#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <array>
#include <charconv>
#include <cstring>
#include <fstream>

#include <fmt/format.h>

#include "platform/file_security.h"

namespace platform {
namespace {

namespace fs = std::filesystem;
constexpr std::uint32_t kForeignTestUid = 4'000'000;

// Three 32-bit numbers from /etc/machine-id, so identifiers are stable on this machine and
// differ between machines, like a Windows domain part.
std::array<std::uint32_t, 3> machine_part() {
  static const std::array<std::uint32_t, 3> part = [] {
    std::array<std::uint32_t, 3> p{0, 0, 0};
    std::ifstream in("/etc/machine-id");
    std::string id;
    std::getline(in, id);
    for (std::size_t i = 0; i < 3 && id.size() >= (i + 1) * 8; ++i) {
      std::uint32_t v = 0;
      auto r = std::from_chars(id.data() + i * 8, id.data() + (i + 1) * 8, v, 16);
      if (r.ec == std::errc()) p[i] = v;
    }
    return p;
  }();
  return part;
}

std::pair<std::uint64_t, std::uint64_t> key_of(const struct stat& st) {
  return {static_cast<std::uint64_t>(st.st_dev), static_cast<std::uint64_t>(st.st_ino)};
}

SysError open_error(int err, const fs::path& path) {
  if (err == ENOENT) {
    std::error_code ec;
    auto parent = path.parent_path();
    if (!parent.empty() && !fs::is_directory(parent, ec)) return sys_error(win::kPathNotFound);
  }
  return from_errno(err);
}

}  // namespace

std::string sid_for_uid(std::uint32_t uid) {
  if (uid == 0) return "S-1-5-18";
  auto p = machine_part();
  return fmt::format("S-1-5-21-{}-{}-{}-{}", p[0], p[1], p[2], uid);
}

std::optional<std::uint32_t> uid_for_sid(std::string_view sid) {
  if (sid == "S-1-5-18") return 0;
  auto p = machine_part();
  std::string prefix = fmt::format("S-1-5-21-{}-{}-{}-", p[0], p[1], p[2]);
  if (!sid.starts_with(prefix)) return std::nullopt;
  auto rid = sid.substr(prefix.size());
  std::uint32_t uid = 0;
  auto r = std::from_chars(rid.data(), rid.data() + rid.size(), uid);
  if (r.ec != std::errc() || r.ptr != rid.data() + rid.size() || rid.empty()) return std::nullopt;
  return uid;
}

std::string LinuxFileSecurity::foreign_sid() { return sid_for_uid(kForeignTestUid); }

SysResult<std::string> LinuxFileSecurity::user_sid() { return sid_for_uid(::geteuid()); }

SysResult<base::UniqueFd> LinuxFileSecurity::open_object(const fs::path& path) {
  base::UniqueFd fd(::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC | O_NONBLOCK));
  if (fd) return fd;
  if (errno == ELOOP) {
    // The link itself, so its kind can be inspected and refused.
    fd.reset(::open(path.c_str(), O_PATH | O_NOFOLLOW | O_CLOEXEC));
    if (fd) return fd;
  }
  return std::unexpected(open_error(errno, path));
}

SysResult<FileFacts> LinuxFileSecurity::facts(int fd) {
  struct stat st {};
  if (::fstat(fd, &st) != 0) return errno_fail(errno);
  FileFacts f;
  f.directory = S_ISDIR(st.st_mode);
  f.reparse_point = S_ISLNK(st.st_mode);
  f.disk_file = S_ISREG(st.st_mode);
  f.size = static_cast<std::uint64_t>(st.st_size);
  return f;
}

SysResult<std::optional<std::string>> LinuxFileSecurity::owner_sid(int fd) {
  struct stat st {};
  if (::fstat(fd, &st) != 0) return errno_fail(errno);
  if (foreign_.contains(key_of(st))) return std::optional<std::string>(foreign_sid());
  return std::optional<std::string>(sid_for_uid(st.st_uid));
}

SysStatus LinuxFileSecurity::set_owner(int fd, std::string_view sid) {
  struct stat st {};
  if (::fstat(fd, &st) != 0) return errno_fail(errno);
  auto uid = uid_for_sid(sid);
  if (!uid) return sys_fail(win::kInvalidParameter);  // an identifier of no account here
  if (foreign_.contains(key_of(st))) {
    if (deny_take_ownership) return sys_fail(win::kAccessDenied);
    if (*uid == st.st_uid) {
      foreign_.erase(key_of(st));
      return {};
    }
  }
  if (*uid == st.st_uid) return {};
  if (::fchown(fd, *uid, static_cast<gid_t>(-1)) != 0) return errno_fail(errno);
  return {};
}

SysStatus LinuxFileSecurity::restrict_to_owner(int fd) {
  struct stat st {};
  if (::fstat(fd, &st) != 0) return errno_fail(errno);
  if (S_ISLNK(st.st_mode)) return sys_fail(win::kAccessDenied);
  if (::fchmod(fd, S_ISDIR(st.st_mode) ? 0700 : 0600) != 0) return errno_fail(errno);
  return {};
}

SysResult<base::UniqueFd> LinuxFileSecurity::create_owner_only_file(const fs::path& path) {
  base::UniqueFd fd(::open(path.c_str(), O_RDWR | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600));
  if (!fd) return std::unexpected(open_error(errno, path));
  if (::fchmod(fd.get(), 0600) != 0) return errno_fail(errno);
  return fd;
}

SysStatus LinuxFileSecurity::mark_foreign_owner_for_testing(const fs::path& path) {
  struct stat st {};
  if (::lstat(path.c_str(), &st) != 0) return errno_fail(errno);
  foreign_.insert(key_of(st));
  return {};
}

}  // namespace platform
