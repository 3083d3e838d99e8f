#pragma once
// A plain HTTP CONNECT proxy (or a SOCKS5 proxy without authentication) on 127.0.0.1 for tests of
// clients that go through an upstream proxy. It tunnels only to 127.0.0.1 and counts the tunnels
// it opened.
#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace testsupport {

class ConnectProxy {
 public:
  enum class Kind { kHttpConnect, kSocks5 };
  explicit ConnectProxy(Kind kind = Kind::kHttpConnect);
  ~ConnectProxy();
  ConnectProxy(const ConnectProxy&) = delete;
  ConnectProxy& operator=(const ConnectProxy&) = delete;

  std::uint16_t port() const { return port_; }
  // "http://127.0.0.1:<port>" or "socks5://127.0.0.1:<port>"
  std::string url() const;
  // The CONNECT targets seen so far ("127.0.0.1:443"), in order.
  std::vector<std::string> tunnels() const;
  // The Proxy-Authorization header values seen so far.
  std::vector<std::string> authorizations() const;
  void stop();

 private:
  void serve(int fd);
  void serve_socks5(int fd);
  // Connects to the recorded 127.0.0.1 target and relays until either side ends.
  void relay(int client, std::uint16_t port, const std::string& ok, const std::string& refused,
             const std::string& rest);

  Kind kind_;
  int listen_fd_ = -1;
  std::uint16_t port_ = 0;
  std::atomic<bool> stopping_{false};
  std::thread accept_thread_;
  mutable std::mutex mutex_;
  std::vector<std::pair<int, std::thread>> connections_;
  std::vector<std::string> tunnels_;
  std::vector<std::string> authorizations_;
};

}  // namespace testsupport
