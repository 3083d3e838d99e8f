#include "platform/single_instance.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/file.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstring>

#include <fmt/format.h>

namespace platform {

namespace fs = std::filesystem;

namespace {

std::string errno_text(std::string_view what) { return fmt::format("{}: {}", what, std::strerror(errno)); }

base::Status check_instance_dir(const fs::path& dir) {
  struct stat st {};
  if (::lstat(dir.c_str(), &st) != 0) return base::fail(errno_text(dir.string()));
  if (!S_ISDIR(st.st_mode)) return base::fail(fmt::format("{} is not a directory", dir.string()));
  if (st.st_uid != ::geteuid() || (st.st_mode & (S_IWGRP | S_IWOTH)) != 0) {
    return base::fail(fmt::format("{} is not private to this user", dir.string()));
  }
  return {};
}

base::Result<sockaddr_un> socket_address(const fs::path& path) {
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  const auto& s = path.native();
  if (s.size() >= sizeof(addr.sun_path)) return base::fail(fmt::format("{}: path too long", s));
  std::memcpy(addr.sun_path, s.c_str(), s.size() + 1);
  return addr;
}

// Waits until `fd` is ready for `events` or the deadline passes.
bool wait_fd(int fd, short events, std::chrono::steady_clock::time_point deadline) {
  for (;;) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) return false;
    pollfd p{fd, events, 0};
    int n = ::poll(&p, 1, static_cast<int>(left.count()));
    if (n > 0) return true;
    if (n < 0 && errno != EINTR) return false;
  }
}

// Reads up to `limit` bytes until `expected` is complete, the peer closes, or the deadline passes.
std::string read_message(int fd, std::size_t limit, std::chrono::steady_clock::time_point deadline) {
  std::string got;
  char buf[64];
  while (got.size() < limit && wait_fd(fd, POLLIN, deadline)) {
    ssize_t n = ::read(fd, buf, std::min(sizeof(buf), limit - got.size()));
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    got.append(buf, static_cast<std::size_t>(n));
    if (got.back() == '\n') break;
  }
  return got;
}

bool write_all(int fd, std::string_view data) {
  while (!data.empty()) {
    ssize_t n = ::send(fd, data.data(), data.size(), MSG_NOSIGNAL);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    data.remove_prefix(static_cast<std::size_t>(n));
  }
  return true;
}

base::Result<HandedOver> hand_over(const fs::path& socket_path, const InstanceProtocol& protocol,
                                   std::chrono::milliseconds limit) {
  auto addr = TRY(socket_address(socket_path));
  const auto deadline = std::chrono::steady_clock::now() + limit;
  std::string last_error = "no answer";
  // The first instance may hold the lock but not listen yet while it starts.
  while (std::chrono::steady_clock::now() < deadline) {
    int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) return base::fail(errno_text("socket"));
    if (::connect(fd, reinterpret_cast<const sockaddr*>(&addr), sizeof(addr)) == 0) {
      bool ok = write_all(fd, protocol.request) &&
                read_message(fd, protocol.ack.size(), deadline) == protocol.ack;
      ::close(fd);
      if (ok) return HandedOver{};
      last_error = "the running instance did not confirm";
    } else {
      last_error = errno_text("connect");
      ::close(fd);
    }
    std::this_thread::sleep_for(protocol.retry_interval);
  }
  return base::fail(fmt::format("another instance is running but did not answer ({})", last_error));
}

bool same_user(int fd) {
  ucred cred{};
  socklen_t len = sizeof(cred);
  if (::getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &cred, &len) != 0) return false;
  return cred.uid == ::geteuid();
}

}  // namespace

base::Result<std::variant<std::unique_ptr<InstanceListener>, HandedOver>> claim_single_instance(
    const fs::path& dir, const std::string& name, const InstanceProtocol& protocol,
    std::function<void()> on_second_instance, std::chrono::milliseconds handover_limit) {
  using Outcome = std::variant<std::unique_ptr<InstanceListener>, HandedOver>;
  TRY_STATUS(check_instance_dir(dir));
  const fs::path lock_path = dir / (name + ".lock");
  const fs::path socket_path = dir / (name + ".sock");
  auto addr = TRY(socket_address(socket_path));

  std::unique_ptr<InstanceListener> self(new InstanceListener());
  self->socket_path_ = socket_path;
  self->on_second_instance_ = std::move(on_second_instance);
  self->handover_limit_ = handover_limit;
  self->protocol_ = protocol;
  self->lock_fd_ = ::open(lock_path.c_str(), O_RDWR | O_CREAT | O_NOFOLLOW | O_CLOEXEC, 0600);
  if (self->lock_fd_ < 0) return base::fail(errno_text(lock_path.string()));
  if (::flock(self->lock_fd_, LOCK_EX | LOCK_NB) != 0) {
    if (errno != EWOULDBLOCK) return base::fail(errno_text(lock_path.string()));
    return Outcome(TRY(hand_over(socket_path, protocol, handover_limit)));
  }

  // We hold the lock, so a socket file left here belongs to an instance that is gone.
  ::unlink(socket_path.c_str());
  self->listen_fd_ = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (self->listen_fd_ < 0) return base::fail(errno_text("socket"));
  if (::bind(self->listen_fd_, reinterpret_cast<const sockaddr*>(&addr), sizeof(addr)) != 0 ||
      ::chmod(socket_path.c_str(), 0600) != 0 || ::listen(self->listen_fd_, 8) != 0) {
    return base::fail(errno_text(socket_path.string()));
  }
  if (::pipe2(self->wake_fds_, O_CLOEXEC) != 0) return base::fail(errno_text("pipe"));
  self->thread_ = std::thread([raw = self.get()] { raw->serve(); });
  return Outcome(std::move(self));
}

void InstanceListener::serve() {
  for (;;) {
    pollfd fds[2] = {{listen_fd_, POLLIN, 0}, {wake_fds_[0], POLLIN, 0}};
    if (::poll(fds, 2, -1) < 0) {
      if (errno == EINTR) continue;
      return;
    }
    if (fds[1].revents != 0) return;
    if ((fds[0].revents & POLLIN) == 0) continue;
    int fd = ::accept4(listen_fd_, nullptr, nullptr, SOCK_CLOEXEC);
    if (fd < 0) continue;
    if (same_user(fd)) {
      auto deadline = std::chrono::steady_clock::now() + handover_limit_;
      if (read_message(fd, protocol_.request.size(), deadline) == protocol_.request) {
        if (on_second_instance_) on_second_instance_();
        write_all(fd, protocol_.ack);
      }
    }
    ::close(fd);
  }
}

void InstanceListener::remove_socket_file() {
  if (listen_fd_ >= 0 && !socket_removed_.exchange(true)) ::unlink(socket_path_.c_str());
}

InstanceListener::~InstanceListener() {
  if (thread_.joinable()) {
    char b = 0;
    (void)!::write(wake_fds_[1], &b, 1);
    thread_.join();
  }
  if (listen_fd_ >= 0) {
    ::close(listen_fd_);
    if (!socket_removed_.exchange(true)) ::unlink(socket_path_.c_str());
  }
  for (int fd : wake_fds_) {
    if (fd >= 0) ::close(fd);
  }
  if (lock_fd_ >= 0) ::close(lock_fd_);
}

}  // namespace platform
