#include <utility>

#include "base/win32.h"
#include "platform/sockets.h"
#include "platform/winsock_windows.h"

namespace platform {
namespace {

// One socket, kept from child processes (as close-on-exec does on Linux).
class Socket {
 public:
  Socket(int family, int type) {
    if (win::winsock_ready()) s_ = ::WSASocketW(family, type, 0, nullptr, 0, WSA_FLAG_NO_HANDLE_INHERIT);
  }
  Socket(Socket&& other) noexcept : s_(std::exchange(other.s_, INVALID_SOCKET)) {}
  Socket(const Socket&) = delete;
  Socket& operator=(const Socket&) = delete;
  Socket& operator=(Socket&&) = delete;
  ~Socket() {
    if (s_ != INVALID_SOCKET) ::closesocket(s_);
  }
  SOCKET get() const { return s_; }
  explicit operator bool() const { return s_ != INVALID_SOCKET; }

 private:
  SOCKET s_ = INVALID_SOCKET;
};

PortBind bind_fault(int err) {
  if (err == WSAEADDRINUSE) return PortBind::kInUse;
  // A port in a range the system reserves (Hyper-V and the like) answers "access denied".
  if (err == WSAEACCES) return PortBind::kDenied;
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

// No SO_REUSEADDR here: on Windows it lets a bind share a port another socket holds, so the probe
// would call a taken port free. Closing connections of an earlier listener do not keep the port
// from a new bind there anyway.
PortBind try_bind(int type, const std::string& address, std::uint16_t port) {
  Socket s(AF_INET, type);
  if (!s) return bind_fault(::WSAGetLastError());
  auto sa = ipv4_address(address, port);
  if (::bind(s.get(), reinterpret_cast<sockaddr*>(&sa), sizeof sa) != 0) return bind_fault(::WSAGetLastError());
  return PortBind::kFree;
}

enum class ConnectOutcome { kAccepted, kRefused, kOther };

// A TCP connection to `sa` within `limit`; a refusal shows as the socket's error.
ConnectOutcome try_connect(const sockaddr_in& sa, std::chrono::milliseconds limit) {
  Socket s(AF_INET, SOCK_STREAM);
  if (!s) return ConnectOutcome::kOther;
  u_long nonblocking = 1;
  if (::ioctlsocket(s.get(), FIONBIO, &nonblocking) != 0) return ConnectOutcome::kOther;
  if (::connect(s.get(), reinterpret_cast<const sockaddr*>(&sa), sizeof sa) == 0) return ConnectOutcome::kAccepted;
  int err = ::WSAGetLastError();
  if (err == WSAECONNREFUSED) return ConnectOutcome::kRefused;
  if (err != WSAEWOULDBLOCK) return ConnectOutcome::kOther;
  fd_set writable;
  fd_set failed;
  FD_ZERO(&writable);
  FD_ZERO(&failed);
  FD_SET(s.get(), &writable);
  FD_SET(s.get(), &failed);
  const auto ms = limit.count() > 0 ? limit.count() : 0;
  timeval tv{static_cast<long>(ms / 1000), static_cast<long>((ms % 1000) * 1000)};
  if (::select(0, nullptr, &writable, &failed, &tv) <= 0) return ConnectOutcome::kOther;
  int so_error = 0;
  int len = sizeof so_error;
  if (::getsockopt(s.get(), SOL_SOCKET, SO_ERROR, reinterpret_cast<char*>(&so_error), &len) != 0) {
    return ConnectOutcome::kOther;
  }
  if (so_error == 0 && FD_ISSET(s.get(), &writable)) return ConnectOutcome::kAccepted;
  return so_error == WSAECONNREFUSED ? ConnectOutcome::kRefused : ConnectOutcome::kOther;
}

class Listener final : public LoopbackListener {
 public:
  Listener(Socket s, std::uint16_t port) : s_(std::move(s)), port_(port) {}
  std::uint16_t port() const override { return port_; }

 private:
  Socket s_;
  std::uint16_t port_;
};

class WindowsSockets final : public Sockets {
 public:
  PortBind try_bind_tcp(const std::string& address, std::uint16_t port) override {
    return try_bind(SOCK_STREAM, address, port);
  }

  PortBind try_bind_udp(const std::string& address, std::uint16_t port) override {
    return try_bind(SOCK_DGRAM, address, port);
  }

  bool loopback_connect_refused(std::uint16_t port, std::chrono::milliseconds limit) override {
    return try_connect(ipv4_address("127.0.0.1", port), limit) == ConnectOutcome::kRefused;
  }

  std::optional<std::string> outgoing_ipv4_address(const std::string& address, std::uint16_t port) override {
    sockaddr_in target{};
    target.sin_family = AF_INET;
    target.sin_port = htons(port);
    if (!win::winsock_ready() || ::inet_pton(AF_INET, address.c_str(), &target.sin_addr) != 1) return std::nullopt;
    Socket s(AF_INET, SOCK_DGRAM);
    if (!s) return std::nullopt;
    sockaddr_in local{};
    int length = sizeof local;
    char text[INET_ADDRSTRLEN] = {};
    if (::connect(s.get(), reinterpret_cast<const sockaddr*>(&target), sizeof target) == 0 &&
        ::getsockname(s.get(), reinterpret_cast<sockaddr*>(&local), &length) == 0 &&
        ::inet_ntop(AF_INET, &local.sin_addr, text, sizeof text) != nullptr) {
      return std::string(text);
    }
    return std::nullopt;
  }

  bool ipv6_available() override {
    Socket s(AF_INET6, SOCK_DGRAM);
    if (!s) return false;
    sockaddr_in6 any{};
    any.sin6_family = AF_INET6;
    any.sin6_addr = in6addr_any;
    return ::bind(s.get(), reinterpret_cast<const sockaddr*>(&any), sizeof any) == 0;
  }

  base::Result<std::unique_ptr<LoopbackListener>> listen_loopback() override {
    Socket s(AF_INET, SOCK_STREAM);
    if (!s) return base::fail(base::win::error_text("loopback listener", ::WSAGetLastError()));
    // Nobody else may bind the kept port while it lives, not even with SO_REUSEADDR.
    const BOOL exclusive = TRUE;
    ::setsockopt(s.get(), SOL_SOCKET, SO_EXCLUSIVEADDRUSE, reinterpret_cast<const char*>(&exclusive),
                 sizeof exclusive);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    int len = sizeof addr;
    if (::bind(s.get(), reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 || ::listen(s.get(), 1) != 0 ||
        ::getsockname(s.get(), reinterpret_cast<sockaddr*>(&addr), &len) != 0) {
      return base::fail(base::win::error_text("loopback listener", ::WSAGetLastError()));
    }
    return std::make_unique<Listener>(std::move(s), ntohs(addr.sin_port));
  }
};

}  // namespace

bool tcp_connect_accepted(const std::string& ipv4, std::uint16_t port, std::chrono::milliseconds limit) {
  if (!win::winsock_ready()) return false;
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(port);
  if (::inet_pton(AF_INET, ipv4.c_str(), &addr.sin_addr) != 1) return false;
  return try_connect(addr, limit) == ConnectOutcome::kAccepted;
}

Sockets& system_sockets() {
  static WindowsSockets sockets;
  return sockets;
}

}  // namespace platform
