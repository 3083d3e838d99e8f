#include "platform/sockets.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>

#include "base/fs.h"

namespace platform {
namespace {

PortBind bind_fault(int err) {
  if (err == EADDRINUSE) return PortBind::kInUse;
  if (err == EACCES || err == EPERM) return PortBind::kDenied;
  return PortBind::kOther;
}

// Text that is no IPv4 address leaves the address at 0.0.0.0.
sockaddr_in ipv4_address(const std::string& address, std::uint16_t port) {
  sockaddr_in sa{};
  sa.sin_family = AF_INET;
  sa.sin_port = htons(port);
  ::inet_pton(AF_INET, address.c_str(), &sa.sin_addr);
  return sa;
}

PortBind try_bind(int type, const std::string& address, std::uint16_t port, bool reuse) {
  base::UniqueFd fd(::socket(AF_INET, type | SOCK_CLOEXEC, 0));
  if (!fd) return bind_fault(errno);
  if (reuse) {
    const int on = 1;
    ::setsockopt(fd.get(), SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
  }
  auto sa = ipv4_address(address, port);
  if (::bind(fd.get(), reinterpret_cast<sockaddr*>(&sa), sizeof sa) != 0) return bind_fault(errno);
  return PortBind::kFree;
}

class Listener final : public LoopbackListener {
 public:
  Listener(base::UniqueFd fd, std::uint16_t port) : fd_(std::move(fd)), port_(port) {}
  std::uint16_t port() const override { return port_; }

 private:
  base::UniqueFd fd_;
  std::uint16_t port_;
};

class LinuxSockets final : public Sockets {
 public:
  PortBind try_bind_tcp(const std::string& address, std::uint16_t port) override {
    return try_bind(SOCK_STREAM, address, port, true);
  }

  PortBind try_bind_udp(const std::string& address, std::uint16_t port) override {
    return try_bind(SOCK_DGRAM, address, port, false);
  }

  bool loopback_connect_refused(std::uint16_t port, std::chrono::milliseconds limit) override {
    base::UniqueFd fd(::socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0));
    if (!fd) return false;
    auto sa = ipv4_address("127.0.0.1", port);
    if (::connect(fd.get(), reinterpret_cast<sockaddr*>(&sa), sizeof sa) == 0) return false;
    if (errno == ECONNREFUSED) return true;
    if (errno != EINPROGRESS) return false;
    pollfd p{fd.get(), POLLOUT, 0};
    int rc = ::poll(&p, 1, static_cast<int>(limit.count()));
    if (rc <= 0) return false;
    int err = 0;
    socklen_t len = sizeof err;
    if (::getsockopt(fd.get(), SOL_SOCKET, SO_ERROR, &err, &len) != 0) return false;
    return err == ECONNREFUSED;
  }

  std::optional<std::string> outgoing_ipv4_address(const std::string& address, std::uint16_t port) override {
    sockaddr_in target{};
    target.sin_family = AF_INET;
    target.sin_port = htons(port);
    if (inet_pton(AF_INET, address.c_str(), &target.sin_addr) != 1) return std::nullopt;
    base::UniqueFd fd(::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0));
    if (!fd) return std::nullopt;
    sockaddr_in any{};
    any.sin_family = AF_INET;
    any.sin_addr.s_addr = htonl(INADDR_ANY);
    sockaddr_in local{};
    socklen_t length = sizeof local;
    char text[INET_ADDRSTRLEN] = {};
    if (::bind(fd.get(), reinterpret_cast<const sockaddr*>(&any), sizeof any) == 0 &&
        ::connect(fd.get(), reinterpret_cast<const sockaddr*>(&target), sizeof target) == 0 &&
        ::getsockname(fd.get(), reinterpret_cast<sockaddr*>(&local), &length) == 0 &&
        inet_ntop(AF_INET, &local.sin_addr, text, sizeof text) != nullptr) {
      return std::string(text);
    }
    return std::nullopt;
  }

  bool ipv6_available() override {
    base::UniqueFd fd(::socket(AF_INET6, SOCK_DGRAM | SOCK_CLOEXEC, 0));
    if (!fd) return false;
    sockaddr_in6 any{};
    any.sin6_family = AF_INET6;
    any.sin6_addr = in6addr_any;
    any.sin6_port = 0;
    return ::bind(fd.get(), reinterpret_cast<const sockaddr*>(&any), sizeof any) == 0;
  }

  base::Result<std::unique_ptr<LoopbackListener>> listen_loopback() override {
    base::UniqueFd fd(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
    if (!fd) return base::fail(base::errno_text(errno));
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    addr.sin_port = 0;
    socklen_t len = sizeof addr;
    if (::bind(fd.get(), reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 || ::listen(fd.get(), 1) != 0 ||
        ::getsockname(fd.get(), reinterpret_cast<sockaddr*>(&addr), &len) != 0) {
      return base::fail(base::errno_text(errno));
    }
    return std::make_unique<Listener>(std::move(fd), ntohs(addr.sin_port));
  }
};

}  // namespace

bool tcp_connect_accepted(const std::string& ipv4, std::uint16_t port, std::chrono::milliseconds limit) {
  base::UniqueFd fd(::socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0));
  if (!fd) return false;
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(port);
  if (::inet_pton(AF_INET, ipv4.c_str(), &addr.sin_addr) != 1) return false;
  if (::connect(fd.get(), reinterpret_cast<const sockaddr*>(&addr), sizeof addr) == 0) return true;
  if (errno != EINPROGRESS) return false;
  pollfd p{fd.get(), POLLOUT, 0};
  int ready;
  do {
    ready = ::poll(&p, 1, static_cast<int>(limit.count()));
  } while (ready < 0 && errno == EINTR);
  if (ready != 1) return false;
  int err = 0;
  socklen_t len = sizeof err;
  return ::getsockopt(fd.get(), SOL_SOCKET, SO_ERROR, &err, &len) == 0 && err == 0;
}

Sockets& system_sockets() {
  static LinuxSockets sockets;
  return sockets;
}

}  // namespace platform
