#pragma once
// Sockets as a test sets them: ports answer what `tcp` and `udp` say (free when not listed), a
// loopback connection is refused unless the port is in `listening`, and listeners get ports from
// `next_port` upwards (or fail with `listen_error`).
#include <map>
#include <set>

#include "platform/sockets.h"

namespace platform {

class FakeSockets final : public Sockets {
 public:
  PortBind try_bind_tcp(const std::string& address, std::uint16_t port) override {
    return answer(tcp, address, port);
  }
  PortBind try_bind_udp(const std::string& address, std::uint16_t port) override {
    return answer(udp, address, port);
  }
  bool loopback_connect_refused(std::uint16_t port, std::chrono::milliseconds) override {
    return !listening.contains(port);
  }
  std::optional<std::string> outgoing_ipv4_address(const std::string&, std::uint16_t) override { return outgoing; }
  bool ipv6_available() override { return ipv6; }
  base::Result<std::unique_ptr<LoopbackListener>> listen_loopback() override {
    if (listen_error) return base::fail(*listen_error);
    return std::make_unique<Held>(next_port++);
  }

  using Key = std::pair<std::string, std::uint16_t>;
  std::map<Key, PortBind> tcp;
  std::map<Key, PortBind> udp;
  std::set<std::uint16_t> listening;
  std::optional<std::string> outgoing;
  bool ipv6 = true;
  std::optional<std::string> listen_error;
  std::uint16_t next_port = 40000;

 private:
  static PortBind answer(const std::map<Key, PortBind>& table, const std::string& address, std::uint16_t port) {
    auto it = table.find({address, port});
    return it == table.end() ? PortBind::kFree : it->second;
  }
  class Held final : public LoopbackListener {
   public:
    explicit Held(std::uint16_t port) : port_(port) {}
    std::uint16_t port() const override { return port_; }

   private:
    std::uint16_t port_;
  };
};

}  // namespace platform
