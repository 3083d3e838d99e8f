#pragma once
// The LAN sharing report: the address and port to give other devices of the local network, whether
// a kernel runs, and which of those devices have connections through it now.
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "engine/controller.h"
#include "platform/sockets.h"

namespace network {

struct LanDevice {
  std::string ip;  // as the kernel reports it
  std::uint64_t connections = 0;
  bool operator==(const LanDevice&) const = default;
};

struct LanInfo {
  std::optional<std::string> address;
  std::optional<std::uint16_t> port;
  bool running = false;
  std::vector<LanDevice> devices;  // by ip, byte order of the text
  bool operator==(const LanInfo&) const = default;
};

nlohmann::json lan_info_json(const LanInfo& info);

// This machine's IP on the interface that routes to `probe_address` (a UDP socket is connected to
// it and its local address read; nothing is sent); none on any failure.
std::optional<std::string> outgoing_local_address(const std::string& probe_address, std::uint16_t probe_port,
                                                  platform::Sockets& sockets = platform::system_sockets());

// IPv4 in 10/8, 172.16/12, 192.168/16, or IPv6 in fc00::/7; none of loopback, link-local or the rest.
bool is_private_lan_address(std::string_view ip);

// One device per distinct private source of the answer of GET /connections; sources equal to
// `self` are this machine and are left out.
std::vector<LanDevice> count_lan_devices(const nlohmann::json& connections, const std::optional<std::string>& self);

struct LanReportEnv {
  std::string probe_address;
  std::uint16_t probe_port = 0;
  std::uint16_t proxy_port = 0;
  // The local kernel runs, or else a kernel hosted by the background service is present.
  std::function<bool()> kernel_running;
  // The running kernel's controller; none when no kernel runs or it cannot be reached.
  std::function<std::optional<engine::ControllerEndpoint>()> controller;
};

// Blocking; every failure only empties or nulls a field.
LanInfo lan_info(const LanReportEnv& env);

}  // namespace network
