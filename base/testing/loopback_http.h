#pragma once
// A loopback HTTP origin and a GET through an HTTP proxy, for tests that send traffic through
// the kernel and the system proxy.
#include <cstdint>
#include <string>
#include <thread>

namespace testsupport {

// Answers every request on 127.0.0.1 with 200 and the body "origin".
class LoopbackOrigin {
 public:
  LoopbackOrigin();
  ~LoopbackOrigin();
  LoopbackOrigin(const LoopbackOrigin&) = delete;
  LoopbackOrigin& operator=(const LoopbackOrigin&) = delete;

  std::uint16_t port() const { return port_; }
  // "http://127.0.0.1:<port>/"
  std::string url() const;

 private:
  int fd_ = -1;
  std::uint16_t port_ = 0;
  std::thread thread_;
};

// GET `url` through the HTTP proxy `proxy` ("host:port"); the body, or "failed: <reason>".
std::string get_through(const std::string& proxy, const std::string& url);

}  // namespace testsupport
