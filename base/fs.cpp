/*
 * Implements the descriptor helpers with POSIX calls. The read and write loops share one pattern:
 * EINTR repeats the call, progress shrinks the remaining view or grows the result, and another
 * error ends the loop, as a failed result or, in the pipe writer, silently. Apart from
 * UniqueFd::reset nothing here closes a descriptor, so ownership stays with the caller.
 */
#include "base/fs.h"

#include <cerrno>
#include <algorithm>
#include <cstring>
#include <poll.h>
#include <pthread.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fmt/format.h>

namespace base {

void UniqueFd::reset(int fd) {
  // A negative value means no descriptor, so reset() with its default of -1 closes and leaves the
  // object empty.
  if (fd_ >= 0) ::close(fd_);
  fd_ = fd;
}

std::string errno_text(int err) {
  char buf[256];
  // GNU strerror_r returns the text, which may or may not be `buf`.
  return ::strerror_r(err, buf, sizeof buf);
}

Status write_all(int fd, std::string_view data) {
  while (!data.empty()) {
    ssize_t n = ::write(fd, data.data(), data.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return fail(fmt::format("write failed: {}", errno_text(errno)));
    }
    data.remove_prefix(static_cast<std::size_t>(n));
  }
  return {};
}

Result<std::string> read_all(int fd, std::size_t max_bytes) {
  std::string out;
  // A regular file's size is known: one allocation instead of a doubling string that copies a
  // large program several times over. The file may still grow or shrink while it is read.
  struct stat st {};
  if (::fstat(fd, &st) == 0 && S_ISREG(st.st_mode) && st.st_size > 0)
    out.reserve(std::min(static_cast<std::size_t>(st.st_size), max_bytes) + 1);
  char buf[16384];
  for (;;) {
    ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0) {
      if (errno == EINTR) continue;
      return fail(fmt::format("read failed: {}", errno_text(errno)));
    }
    if (n == 0) return out;
    // Checked before the append, so the result never exceeds the cap: with 10 bytes allowed and 8
    // held, a 3-byte read fails, and those 3 bytes are already consumed from the descriptor.
    if (out.size() + static_cast<std::size_t>(n) > max_bytes)
      return fail(fmt::format("file is larger than {} bytes", max_bytes));
    out.append(buf, static_cast<std::size_t>(n));
  }
}

Result<std::size_t> read_at(int fd, void* out, std::size_t size, std::uint64_t offset) {
  for (;;) {
    const ssize_t n = ::pread(fd, out, size, static_cast<off_t>(offset));
    if (n >= 0) return static_cast<std::size_t>(n);
    if (errno != EINTR) return fail(errno_text(errno));
  }
}

bool sync_fd(int fd) { return ::fsync(fd) == 0; }

bool has_pending_event(int fd) {
  pollfd p{fd, POLLIN, 0};
  // The zero timeout makes poll return at once. POLLHUP and POLLERR are reported without being
  // asked for, so a closed writer counts too.
  return ::poll(&p, 1, 0) != 0;
}

void write_pipe_while_read(int fd, std::string_view data) {
  sigset_t pipe_signal;
  sigemptyset(&pipe_signal);
  sigaddset(&pipe_signal, SIGPIPE);
  // Must come before the first write. The old mask is not restored, so SIGPIPE stays blocked on
  // this thread after the return.
  pthread_sigmask(SIG_BLOCK, &pipe_signal, nullptr);
  while (!data.empty()) {
    ssize_t n = ::write(fd, data.data(), data.size());
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    data.remove_prefix(static_cast<std::size_t>(n));
  }
}

std::uint64_t current_process_id() { return static_cast<std::uint64_t>(::getpid()); }

std::optional<PathFacts> path_facts(const std::filesystem::path& path, bool follow_links) {
  struct stat st {};
  // A dangling link gives nullopt through stat, while lstat describes the link itself; only lstat
  // can set `link`.
  if ((follow_links ? ::stat(path.c_str(), &st) : ::lstat(path.c_str(), &st)) != 0) return std::nullopt;
  PathFacts facts;
  facts.regular = S_ISREG(st.st_mode);
  facts.directory = S_ISDIR(st.st_mode);
  facts.link = S_ISLNK(st.st_mode);
  facts.bytes = static_cast<std::uint64_t>(st.st_size);
  facts.permissions = static_cast<std::uint32_t>(st.st_mode & 07777);
  return facts;
}

}  // namespace base
