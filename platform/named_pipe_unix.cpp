#include <fcntl.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <climits>
#include <cstring>
#include <thread>

#include "storage/atomic_file.h"
#include "platform/named_pipe.h"

namespace platform {
namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;
constexpr auto kBusyRetryStep = std::chrono::milliseconds(10);
constexpr int kListenBacklog = 64;

SysResult<sockaddr_un> address_of(const fs::path& path) {
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  if (path.string().size() >= sizeof(addr.sun_path)) return sys_fail(win::kInvalidParameter);
  std::memcpy(addr.sun_path, path.c_str(), path.string().size());
  return addr;
}

base::UniqueFd stream_socket() { return base::UniqueFd(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0)); }

void set_blocking(int fd, bool blocking) {
  int flags = ::fcntl(fd, F_GETFL);
  if (flags >= 0) ::fcntl(fd, F_SETFL, blocking ? flags & ~O_NONBLOCK : flags | O_NONBLOCK);
}

// Waits are polls bounded by the deadline, and the transfers never block, so no call outlasts its
// deadline. A cancel shuts the socket down, which wakes a poll under way at once.
class UnixPipeStream final : public PipeStream {
 public:
  explicit UnixPipeStream(base::UniqueFd fd) : fd_(std::move(fd)) {}

  SysResult<std::size_t> read_some(std::span<char> into, Deadline deadline) override {
    for (;;) {
      TRY_STATUS(wait_for(POLLIN, deadline));
      const ssize_t n = ::recv(fd_.get(), into.data(), into.size(), MSG_DONTWAIT);
      if (n >= 0) return static_cast<std::size_t>(n);
      if (errno != EAGAIN && errno != EINTR) return errno_fail(errno);
    }
  }

  SysResult<std::size_t> write_some(std::span<const char> bytes, Deadline deadline) override {
    for (;;) {
      TRY_STATUS(wait_for(POLLOUT, deadline));
      const ssize_t n = ::send(fd_.get(), bytes.data(), bytes.size(), MSG_DONTWAIT | MSG_NOSIGNAL);
      if (n >= 0) return static_cast<std::size_t>(n);
      if (errno != EAGAIN && errno != EINTR) return errno_fail(errno);
    }
  }

  void cancel() override {
    cancelled_ = true;
    ::shutdown(fd_.get(), SHUT_RDWR);
  }

  bool readable() override { return base::has_pending_event(fd_.get()); }

  int fd() const { return fd_.get(); }

 private:
  SysStatus wait_for(short events, Deadline deadline) {
    for (;;) {
      if (cancelled_) return sys_fail(win::kOperationAborted);
      const auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - Clock::now()).count();
      pollfd p{fd_.get(), events, 0};
      const int n = ::poll(&p, 1, static_cast<int>(std::clamp<long long>(left, 0, INT_MAX)));
      if (n < 0 && errno == EINTR) continue;
      if (n < 0) return errno_fail(errno);
      if (cancelled_) return sys_fail(win::kOperationAborted);
      if (n > 0) return {};
      if (Clock::now() >= deadline) return sys_fail(win::kTimeout);
    }
  }

  base::UniqueFd fd_;
  std::atomic<bool> cancelled_{false};
};

class UnixPipeServer final : public PipeServer {
 public:
  UnixPipeServer(base::UniqueFd fd, fs::path path) : fd_(std::move(fd)), path_(std::move(path)) {}
  ~UnixPipeServer() override { ::unlink(path_.c_str()); }

  SysResult<std::unique_ptr<PipeStream>> accept(std::chrono::milliseconds timeout) override {
    auto deadline = Clock::now() + timeout;
    for (;;) {
      auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
      pollfd p{fd_.get(), POLLIN, 0};
      int n = ::poll(&p, 1, left > 0 ? static_cast<int>(left) : 0);
      if (n < 0 && errno == EINTR) continue;
      if (n < 0) return errno_fail(errno);
      if (n == 0) return nullptr;
      int c = ::accept4(fd_.get(), nullptr, nullptr, SOCK_CLOEXEC);
      if (c < 0) {
        if (errno == EAGAIN || errno == EINTR || errno == ECONNABORTED) continue;
        return errno_fail(errno);
      }
      return unix_pipe_stream(base::UniqueFd(c));
    }
  }

 private:
  base::UniqueFd fd_;
  fs::path path_;
};

class UnixNamedPipes final : public NamedPipes {
 public:
  UnixNamedPipes(const Paths& paths, PeerPidReader server_pid) : paths_(paths), server_pid_(server_pid) {}

  SysResult<PipeConnection> connect(std::string_view pipe_name, std::chrono::milliseconds timeout) override {
    auto path = TRY(path_of(pipe_name));
    auto addr = TRY(address_of(path));
    auto deadline = Clock::now() + timeout;
    for (;;) {
      base::UniqueFd fd = stream_socket();
      if (!fd) return errno_fail(errno);
      set_blocking(fd.get(), false);
      int rc = ::connect(fd.get(), reinterpret_cast<sockaddr*>(&addr), sizeof addr);
      if (rc == 0) {
        set_blocking(fd.get(), true);
        std::uint32_t pid = server_pid_(fd.get());
        if (pid == 0) return std::unexpected(SysError{win::kAccessDenied, "The pipe server's process is unknown."});
        return PipeConnection{unix_pipe_stream(std::move(fd)), pid};
      }
      // No socket, or a socket file nobody serves: the pipe does not exist.
      if (errno == ENOENT || errno == ECONNREFUSED) return sys_fail(win::kFileNotFound);
      if (errno != EAGAIN && errno != EINTR) return errno_fail(errno);
      // The server's backlog is full: every instance is busy.
      if (Clock::now() + kBusyRetryStep > deadline) return sys_fail(win::kPipeBusy);
      std::this_thread::sleep_for(kBusyRetryStep);
    }
  }

  SysResult<std::unique_ptr<PipeServer>> listen(std::string_view pipe_name) override {
    auto path = TRY(path_of(pipe_name));
    if (auto s = storage::create_private_dirs(path.parent_path()); !s) return sys_fail(win::kPathNotFound);
    auto addr = TRY(address_of(path));
    struct stat st {};
    if (::lstat(path.c_str(), &st) == 0) {
      if (!S_ISSOCK(st.st_mode)) return sys_fail(win::kAccessDenied);
      // A live server keeps the name; a socket left by one that ended is replaced.
      base::UniqueFd probe = stream_socket();
      if (probe && ::connect(probe.get(), reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0)
        return sys_fail(win::kAccessDenied);
      ::unlink(path.c_str());
    }
    base::UniqueFd fd = stream_socket();
    if (!fd) return errno_fail(errno);
    if (::bind(fd.get(), reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) return errno_fail(errno);
    if (::listen(fd.get(), kListenBacklog) != 0) {
      int err = errno;
      ::unlink(path.c_str());
      return errno_fail(err);
    }
    return std::unique_ptr<PipeServer>(std::make_unique<UnixPipeServer>(std::move(fd), std::move(path)));
  }

 private:
  SysResult<fs::path> path_of(std::string_view pipe_name) {
    auto dir = paths_.runtime_dir();
    if (!dir) return sys_fail(win::kPathNotFound);
    return pipe_socket_path(*dir, pipe_name);
  }

  const Paths& paths_;
  PeerPidReader server_pid_;
};

}  // namespace

SysResult<fs::path> pipe_socket_path(const fs::path& dir, std::string_view pipe_name) {
  if (!pipe_name.starts_with(kPipePrefix)) return sys_fail(win::kInvalidParameter);
  auto name = pipe_name.substr(kPipePrefix.size());
  if (name.empty() || name == "." || name == ".." || name.find_first_of(std::string_view("/\\\0", 3)) != std::string_view::npos)
    return sys_fail(win::kInvalidParameter);
  fs::path path = dir / "pipe" / std::string(name);
  if (path.string().size() >= sizeof(sockaddr_un{}.sun_path)) return sys_fail(win::kInvalidParameter);
  return path;
}

std::uint32_t peer_pid(int fd) {
  ucred cred{};
  socklen_t len = sizeof cred;
  if (::getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &cred, &len) != 0 || len != sizeof cred) return 0;
  return cred.pid > 0 ? static_cast<std::uint32_t>(cred.pid) : 0;
}

std::unique_ptr<PipeStream> unix_pipe_stream(base::UniqueFd socket) {
  return std::make_unique<UnixPipeStream>(std::move(socket));
}

std::optional<std::uint32_t> unix_peer_uid(const PipeStream& stream) {
  const auto* unix_stream = dynamic_cast<const UnixPipeStream*>(&stream);
  if (unix_stream == nullptr) return std::nullopt;
  ucred cred{};
  socklen_t len = sizeof cred;
  if (::getsockopt(unix_stream->fd(), SOL_SOCKET, SO_PEERCRED, &cred, &len) != 0 || len != sizeof cred)
    return std::nullopt;
  return cred.uid;
}

std::unique_ptr<NamedPipes> make_unix_named_pipes(const Paths& paths, PeerPidReader server_pid) {
  return std::make_unique<UnixNamedPipes>(paths, server_pid);
}

}  // namespace platform
