#pragma once
// The machine's IP sockets as the client probes them: whether a port can be taken now, which
// local address leads towards a peer, whether IPv6 is there at all, and a loopback listener that
// keeps a port the system chose.
#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>

#include "base/result.h"

namespace platform {

// What taking a port answered.
enum class PortBind { kFree, kInUse, kDenied, kOther };

// A TCP listener on 127.0.0.1; the port stays taken while it lives.
class LoopbackListener {
 public:
  virtual ~LoopbackListener() = default;
  virtual std::uint16_t port() const = 0;
};

class Sockets {
 public:
  virtual ~Sockets() = default;
  // Takes `address`:`port` for a moment and lets go. TCP binds with address reuse, as listeners
  // do, so connections of an earlier listener still closing do not hold the port (Linux; Windows
  // binds there without it, and its SO_REUSEADDR would share a port another socket holds).
  virtual PortBind try_bind_tcp(const std::string& address, std::uint16_t port) = 0;
  virtual PortBind try_bind_udp(const std::string& address, std::uint16_t port) = 0;
  // Whether a connection to 127.0.0.1:`port` is refused within `limit` (nobody listens there).
  virtual bool loopback_connect_refused(std::uint16_t port, std::chrono::milliseconds limit) = 0;
  // The local IPv4 address the system would send from to reach `address`:`port`; nothing is
  // sent. Nothing for an address that is not IPv4 text or a peer with no route.
  virtual std::optional<std::string> outgoing_ipv4_address(const std::string& address, std::uint16_t port) = 0;
  // Whether an IPv6 socket can be made and bound.
  virtual bool ipv6_available() = 0;
  // A listener on a port the system chose; the error carries the system's text.
  virtual base::Result<std::unique_ptr<LoopbackListener>> listen_loopback() = 0;
};

// Whether a TCP connection to `ipv4`:`port` is accepted within `limit` (someone listens there).
bool tcp_connect_accepted(const std::string& ipv4, std::uint16_t port, std::chrono::milliseconds limit);

// The sockets of this machine, shared by the whole process.
Sockets& system_sockets();

}  // namespace platform
