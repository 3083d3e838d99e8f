/*
 * Runs a small loopback proxy on real sockets and threads. The constructor listens and starts an
 * accept thread, which gives each client its own thread running serve(). That speaks either HTTP
 * CONNECT or SOCKS5, records the requested target, and passes permitted ones to relay(), which
 * copies bytes both ways until one side ends or stop() is called. The mutex guards the recorded
 * lists and the connection list, while the atomic stopping_ flag tells the loops to finish.
 */
#include "base/testing/connect_proxy.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cctype>
#include <stdexcept>

#include "base/text.h"

namespace testsupport {

namespace {

// Loops because send() may take only part of the data. MSG_NOSIGNAL turns a vanished peer into a
// false result instead of a SIGPIPE that would end the test process.
bool send_all(int fd, const char* data, std::size_t size) {
  while (size > 0) {
    ssize_t n = ::send(fd, data, size, MSG_NOSIGNAL);
    if (n <= 0) return false;
    data += n;
    size -= static_cast<std::size_t>(n);
  }
  return true;
}

}  // namespace

ConnectProxy::ConnectProxy(Kind kind) : kind_(kind) {
  listen_fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof addr;
  // The port is left at zero, so bind() picks a free one and getsockname() reads back which.
  if (listen_fd_ < 0 || ::bind(listen_fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 ||
      ::listen(listen_fd_, 16) != 0 || ::getsockname(listen_fd_, reinterpret_cast<sockaddr*>(&addr), &len) != 0)
    throw std::runtime_error("connect proxy: cannot listen");
  port_ = ntohs(addr.sin_port);
  accept_thread_ = std::thread([this] {
    while (!stopping_) {
      int fd = ::accept4(listen_fd_, nullptr, nullptr, SOCK_CLOEXEC);
      if (fd < 0 || stopping_) {
        if (fd >= 0) ::close(fd);
        break;
      }
      std::lock_guard lock(mutex_);
      connections_.emplace_back(fd, std::thread([this, fd] { serve(fd); }));
    }
  });
}

ConnectProxy::~ConnectProxy() { stop(); }

std::string ConnectProxy::url() const {
  return (kind_ == Kind::kSocks5 ? "socks5://127.0.0.1:" : "http://127.0.0.1:") + std::to_string(port_);
}

std::vector<std::string> ConnectProxy::tunnels() const {
  std::lock_guard lock(mutex_);
  return tunnels_;
}

std::vector<std::string> ConnectProxy::authorizations() const {
  std::lock_guard lock(mutex_);
  return authorizations_;
}

void ConnectProxy::stop() {
  // The exchange lets only the first call do the work, so the destructor may follow an explicit
  // stop().
  if (stopping_.exchange(true)) return;
  ::shutdown(listen_fd_, SHUT_RDWR);
  // Joined before the connection list is taken, so no client can be added to it afterwards.
  if (accept_thread_.joinable()) accept_thread_.join();
  ::close(listen_fd_);
  std::vector<std::pair<int, std::thread>> connections;
  {
    std::lock_guard lock(mutex_);
    // Swapped out so the joins below run without the mutex; a serving thread may need it to record
    // its target, and would otherwise deadlock with this one.
    connections.swap(connections_);
  }
  // Shutting down every socket first wakes threads blocked in recv(). Each descriptor is closed
  // only after its thread is joined, so its number cannot be reused while still in use.
  for (auto& [fd, thread] : connections) ::shutdown(fd, SHUT_RDWR);
  for (auto& [fd, thread] : connections) {
    thread.join();
    ::close(fd);
  }
}

void ConnectProxy::serve(int client) {
  if (kind_ == Kind::kSocks5) {
    serve_socks5(client);
    return;
  }
  std::string head;
  char buffer[16384];
  while (head.find("\r\n\r\n") == std::string::npos) {
    ssize_t n = ::recv(client, buffer, sizeof buffer, 0);
    if (n <= 0 || head.size() > 65536) return;
    head.append(buffer, static_cast<std::size_t>(n));
  }
  const std::size_t end = head.find("\r\n\r\n") + 4;
  // Bytes that arrived behind the blank line already belong to the tunnel; relay() sends them
  // upstream first.
  std::string rest = head.substr(end);
  head.resize(end);
  if (!head.starts_with("CONNECT ")) {
    send_all(client, "HTTP/1.1 405 Method Not Allowed\r\nContent-Length: 0\r\n\r\n", 54);
    return;
  }
  const std::string target = head.substr(8, head.find(' ', 8) - 8);
  std::string authorization;
  // Starts at the end of the request line and steps from one CRLF to the next; the final CRLF has
  // nothing behind it, which ends the loop.
  for (std::size_t pos = head.find("\r\n"); pos != std::string::npos && pos + 2 < head.size();) {
    std::size_t next = head.find("\r\n", pos + 2);
    std::string line = head.substr(pos + 2, next - pos - 2);
    if (base::text::ascii_lower(line).starts_with("proxy-authorization:")) authorization = line.substr(line.find(':') + 2);
    pos = next;
  }
  {
    std::lock_guard lock(mutex_);
    // Recorded before the address check, so refused targets are listed too.
    tunnels_.push_back(target);
    if (!authorization.empty()) authorizations_.push_back(authorization);
  }
  const auto colon = target.rfind(':');
  if (colon == std::string::npos || target.substr(0, colon) != "127.0.0.1") {
    send_all(client, "HTTP/1.1 403 Forbidden\r\nContent-Length: 0\r\n\r\n", 45);
    return;
  }
  relay(client, static_cast<std::uint16_t>(std::stoi(target.substr(colon + 1))),
        "HTTP/1.1 200 Connection established\r\n\r\n", "HTTP/1.1 502 Bad Gateway\r\nContent-Length: 0\r\n\r\n",
        rest);
}

namespace {

bool recv_exact(int fd, unsigned char* out, std::size_t size) {
  while (size > 0) {
    ssize_t n = ::recv(fd, out, size, 0);
    if (n <= 0) return false;
    out += n;
    size -= static_cast<std::size_t>(n);
  }
  return true;
}

}  // namespace

void ConnectProxy::serve_socks5(int client) {
  unsigned char greeting[2];
  unsigned char methods[255];
  // The second greeting byte counts the offered methods, which are read to reach the request but
  // not examined.
  if (!recv_exact(client, greeting, 2) || greeting[0] != 5 || !recv_exact(client, methods, greeting[1])) return;
  const char no_auth[2] = {5, 0};
  if (!send_all(client, no_auth, 2)) return;
  unsigned char request[4];
  if (!recv_exact(client, request, 4) || request[0] != 5 || request[1] != 1) return;
  std::string host;
  if (request[3] == 1) {
    unsigned char v4[4];
    if (!recv_exact(client, v4, 4)) return;
    host = std::to_string(v4[0]) + "." + std::to_string(v4[1]) + "." + std::to_string(v4[2]) + "." +
           std::to_string(v4[3]);
  } else if (request[3] == 3) {
    unsigned char length = 0;
    char name[256];
    if (!recv_exact(client, &length, 1) || !recv_exact(client, reinterpret_cast<unsigned char*>(name), length)) return;
    host.assign(name, length);
  } else {
    return;
  }
  unsigned char port_bytes[2];
  if (!recv_exact(client, port_bytes, 2)) return;
  // The port comes high byte first: 0x01 0xBB gives 256 + 187 = 443.
  const std::uint16_t port = static_cast<std::uint16_t>((port_bytes[0] << 8) | port_bytes[1]);
  {
    std::lock_guard lock(mutex_);
    tunnels_.push_back(host + ":" + std::to_string(port));
  }
  // The explicit length is needed because the reply contains zero bytes, which would otherwise end
  // the string early.
  const std::string ok("\x05\x00\x00\x01\x00\x00\x00\x00\x00\x00", 10);
  const std::string refused("\x05\x05\x00\x01\x00\x00\x00\x00\x00\x00", 10);
  if (host != "127.0.0.1" && host != "localhost") {
    const std::string not_allowed("\x05\x02\x00\x01\x00\x00\x00\x00\x00\x00", 10);
    send_all(client, not_allowed.data(), not_allowed.size());
    return;
  }
  relay(client, port, ok, refused, "");
}

void ConnectProxy::relay(int client, std::uint16_t port, const std::string& ok, const std::string& refused,
                         const std::string& rest) {
  char buffer[16384];
  int upstream = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  addr.sin_port = htons(port);
  if (upstream < 0 || ::connect(upstream, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
    if (upstream >= 0) ::close(upstream);
    send_all(client, refused.data(), refused.size());
    return;
  }
  if (!send_all(client, ok.data(), ok.size()) || !send_all(upstream, rest.data(), rest.size())) {
    ::close(upstream);
    return;
  }
  pollfd fds[2] = {{client, POLLIN, 0}, {upstream, POLLIN, 0}};
  while (!stopping_) {
    // The 100 ms timeout makes an idle tunnel look at stopping_ again.
    if (::poll(fds, 2, 100) < 0) break;
    bool done = false;
    for (int i = 0; i < 2 && !done; ++i) {
      if ((fds[i].revents & (POLLIN | POLLHUP | POLLERR)) == 0) continue;
      ssize_t n = ::recv(fds[i].fd, buffer, sizeof buffer, 0);
      // Index 1 - i is the opposite side, so data read from the client goes upstream and the
      // reverse.
      if (n <= 0 || !send_all(fds[1 - i].fd, buffer, static_cast<std::size_t>(n))) done = true;
    }
    if (done) break;
  }
  ::close(upstream);
  // The client sees the end of the tunnel at once (the descriptor itself is closed by stop()).
  ::shutdown(client, SHUT_RDWR);
}

}  // namespace testsupport
