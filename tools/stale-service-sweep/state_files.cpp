/*
 * Finds the directory that holds the state files, and reads, parses, locks and replaces files in
 * it through POSIX calls. Failures come back as a Status or Result carrying either a translated
 * errno or a win:: code. Reading, parsing and replacing take no lock themselves, so a
 * read-modify-write must hold one FileLock from before the read until after the replacement.
 * Directories are created by the lock and replace paths, not by looking up or checking the root.
 */
#include "tools/stale-service-sweep/state_files.h"

#include <fcntl.h>
#include <pwd.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <random>
#include <thread>
#include <utility>

#include "tools/stale-service-sweep/constants.h"

namespace sweep {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// Owns one descriptor and closes it on every return path; a negative value marks a failed open.
// Copying is deleted because two owners would close the same number twice.
class Fd {
 public:
  explicit Fd(int fd) : fd_(fd) {}
  Fd(const Fd&) = delete;
  Fd& operator=(const Fd&) = delete;
  ~Fd() {
    if (fd_ >= 0) ::close(fd_);
  }
  int get() const { return fd_; }
  explicit operator bool() const { return fd_ >= 0; }

 private:
  int fd_;
};

std::unexpected<Failure> errno_fail(int err) { return fail(status_from_errno(err)); }

// A rename survives a crash only once the directory holding the entry is flushed too, so the
// directory itself is opened and synced.
Status sync_dir(const fs::path& dir) {
  Fd d(::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (!d) return errno_fail(errno);
  if (::fsync(d.get()) != 0) return errno_fail(errno);
  return {};
}

// Creates the directory and its missing parents, owner-only.
Status make_dirs(const fs::path& dir) {
  struct stat st {};
  if (::stat(dir.c_str(), &st) == 0) return S_ISDIR(st.st_mode) ? Status{} : fail(win::kAccessDenied);
  // The parent of "/" is "/" itself, so the comparison ends the recursion there.
  if (dir.has_parent_path() && dir.parent_path() != dir) {
    if (auto s = make_dirs(dir.parent_path()); !s) return s;
  }
  // Another process may create the directory between the stat and this call, so EEXIST counts as
  // success.
  if (::mkdir(dir.c_str(), 0700) != 0 && errno != EEXIST) return errno_fail(errno);
  return {};
}

std::string random_suffix() {
  std::random_device rd;
  // Two 32-bit values at eight hex digits each, plus the terminating zero.
  char buf[17];
  std::snprintf(buf, sizeof buf, "%08x%08x", rd(), rd());
  return buf;
}

}  // namespace

// A variable that is set but empty comes back as an empty string, not nullopt, so callers test for
// both.
EnvLookup process_env() {
  return [](std::string_view name) -> std::optional<std::string> {
    const char* v = std::getenv(std::string(name).c_str());
    if (!v) return std::nullopt;
    return std::string(v);
  };
}

Result<fs::path> platform_state_root(const EnvLookup& env) {
  // For these variables unset, empty and relative all mean absent: XDG_STATE_HOME=state falls
  // through to HOME.
  auto absolute = [&](const char* name) -> std::optional<fs::path> {
    auto v = env(name);
    if (!v || v->empty() || !fs::path(*v).is_absolute()) return std::nullopt;
    return fs::path(*v).lexically_normal();
  };
  // A relative setting is refused rather than passed over, as the client's platform layer does,
  // so the two never look in different places.
  if (auto v = env("CORVANE_PLATFORM_DIR"); v && !v->empty()) {
    if (!fs::path(*v).is_absolute()) return fail(win::kInvalidParameter);
    return fs::path(*v).lexically_normal();
  }
  if (auto dir = absolute("XDG_STATE_HOME")) return *dir / "corvane-platform";
  if (auto home = absolute("HOME")) return *home / ".local/state/corvane-platform";
  // Last resort, the password entry of the effective user. Its strings live in `buf`, so the path
  // is built before returning; a user without an entry gives success with `found` null.
  struct passwd pw {};
  struct passwd* found = nullptr;
  std::array<char, 4096> buf{};
  if (::getpwuid_r(::geteuid(), &pw, buf.data(), buf.size(), &found) == 0 && found && found->pw_dir &&
      found->pw_dir[0] == '/')
    return fs::path(found->pw_dir) / ".local/state/corvane-platform";
  return fail(win::kAccessDenied);
}

Status check_state_access(const fs::path& root) {
  struct stat st {};
  // lstat does not follow a link, so a link standing at the root fails the directory test below.
  if (::lstat(root.c_str(), &st) != 0) {
    if (errno == ENOENT) return {};
    return errno_fail(errno);
  }
  if (!S_ISDIR(st.st_mode)) return fail(win::kAccessDenied);
  if (::access(root.c_str(), R_OK | W_OK | X_OK) != 0) return errno_fail(errno);
  return {};
}

Result<std::optional<std::string>> read_state_file(const fs::path& file, std::size_t cap_bytes) {
  Fd fd(::open(file.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW));
  if (!fd) {
    if (errno == ENOENT) return std::optional<std::string>{};
    return errno_fail(errno);
  }
  struct stat st {};
  // The type is read from the open descriptor, so it describes the file being read even if the
  // path is replaced meanwhile.
  if (::fstat(fd.get(), &st) != 0) return errno_fail(errno);
  if (!S_ISREG(st.st_mode)) return fail(win::kAccessDenied);
  std::string out;
  std::array<char, 65536> chunk{};
  for (;;) {
    ssize_t n = ::read(fd.get(), chunk.data(), chunk.size());
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return errno_fail(errno);
    if (n == 0) break;
    out.append(chunk.data(), static_cast<std::size_t>(n));
    // Checked after each chunk, so an oversized file is dropped at most 65536 bytes past the cap.
    // A file of exactly `cap_bytes` passes.
    if (out.size() > cap_bytes) return fail(win::kBadDb);
  }
  return std::optional<std::string>(std::move(out));
}

nlohmann::json parse_state_document(std::string_view text) {
  // Thrown from the reader's callback, so reading stops at the first level too deep instead of
  // building the rest.
  struct TooDeep {};
  const auto bounded = [](int depth, nlohmann::json::parse_event_t event, nlohmann::json&) {
    const bool opens = event == nlohmann::json::parse_event_t::object_start ||
                       event == nlohmann::json::parse_event_t::array_start;
    // The outermost value has depth 0, so a limit of 2 would admit [[1]] and refuse [[[1]]].
    if (opens && depth >= kStateFileMaxDepth) throw TooDeep{};
    return true;
  };
  try {
    return nlohmann::json::parse(text, bounded, /*allow_exceptions=*/false);
  } catch (const TooDeep&) {
    return nlohmann::json(nlohmann::json::value_t::discarded);
  }
}

Status replace_state_file(const fs::path& file, std::string_view bytes) {
  const fs::path dir = file.parent_path();
  if (auto s = make_dirs(dir); !s) return s;
  // The temporary file sits in the target's own directory because rename cannot cross file
  // systems.
  const fs::path temp = dir / ("." + file.filename().string() + ".tmp-" + random_suffix());
  Fd fd(::open(temp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, 0600));
  if (!fd) return errno_fail(errno);
  // The error is passed in before unlink runs, since unlink may overwrite errno.
  auto drop = [&](int err) {
    ::unlink(temp.c_str());
    return errno_fail(err);
  };
  std::size_t done = 0;
  // write may take fewer bytes than offered, so `done` marks where the next call resumes.
  while (done < bytes.size()) {
    ssize_t n = ::write(fd.get(), bytes.data() + done, bytes.size() - done);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return drop(errno);
    done += static_cast<std::size_t>(n);
  }
  // The data must be on disk before the rename, or a crash could leave the final name on
  // incomplete content.
  if (::fsync(fd.get()) != 0) return drop(errno);
  if (::rename(temp.c_str(), file.c_str()) != 0) return drop(errno);
  // A failure here is reported although the new content already stands under the final name.
  return sync_dir(dir);
}

Result<FileLock> FileLock::acquire(const fs::path& lock_file, std::chrono::milliseconds limit,
                                   std::uint32_t timeout_status) {
  if (auto s = make_dirs(lock_file.parent_path()); !s) return std::unexpected(s.error());
  int fd = ::open(lock_file.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600);
  if (fd < 0) return errno_fail(errno);
  // From here the object owns the descriptor, so the failure returns below close it.
  FileLock lock(fd);
  const auto deadline = std::chrono::steady_clock::now() + limit;
  while (::flock(fd, LOCK_EX | LOCK_NB) != 0) {
    if (errno != EWOULDBLOCK && errno != EINTR) return errno_fail(errno);
    // Tested only after a failed attempt, so a limit of zero still gets one try.
    if (std::chrono::steady_clock::now() >= deadline) return fail(timeout_status);
    std::this_thread::sleep_for(5ms);
  }
  return lock;
}

// The source is left with -1, so its destructor does not release the lock that moved here.
FileLock::FileLock(FileLock&& other) noexcept : fd_(std::exchange(other.fd_, -1)) {}

FileLock& FileLock::operator=(FileLock&& other) noexcept {
  if (this != &other) {
    // Releases the lock this object already held before taking over the other.
    if (fd_ >= 0) ::close(fd_);
    fd_ = std::exchange(other.fd_, -1);
  }
  return *this;
}

// Closing the descriptor releases the flock; the lock file itself stays on disk for the next
// holder.
FileLock::~FileLock() {
  if (fd_ >= 0) ::close(fd_);
}

}  // namespace sweep
