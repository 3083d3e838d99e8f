/*
 * Gathers the LAN sharing report from the outgoing route, the kernel's state and the controller's
 * connection list. lan_info finds this machine's address first, because count_lan_devices needs it
 * to leave out the machine's own connections.
 */
#include "network/lan_report.h"

#include <map>

#include "platform/addresses.h"

namespace network {

nlohmann::json lan_info_json(const LanInfo& info) {
  nlohmann::json devices = nlohmann::json::array();
  for (const auto& d : info.devices) devices.push_back({{"ip", d.ip}, {"connections", d.connections}});
  return nlohmann::json{{"address", info.address ? nlohmann::json(*info.address) : nlohmann::json(nullptr)},
                        {"port", info.port ? nlohmann::json(*info.port) : nlohmann::json(nullptr)},
                        {"running", info.running},
                        {"devices", std::move(devices)}};
}

std::optional<std::string> outgoing_local_address(const std::string& probe_address, std::uint16_t probe_port,
                                                  platform::Sockets& sockets) {
  return sockets.outgoing_ipv4_address(probe_address, probe_port);
}

bool is_private_lan_address(std::string_view ip) {
  if (const auto v4 = platform::parse_ipv4(ip)) {
    const auto& b = *v4;
    // The mask keeps the upper four bits of the second byte: 172.31 gives 16 and matches, 172.32
    // gives 32 and does not.
    return b[0] == 10 || (b[0] == 172 && (b[1] & 0xf0) == 16) || (b[0] == 192 && b[1] == 168);
  }
  // Ignoring the lowest bit lets both fc and fd through.
  if (const auto v6 = platform::parse_ipv6(ip)) return ((*v6)[0] & 0xfe) == 0xfc;
  return false;
}

// Elements of an unexpected shape are skipped one by one, while a missing or non-array list gives
// no devices.
std::vector<LanDevice> count_lan_devices(const nlohmann::json& connections, const std::optional<std::string>& self) {
  std::map<std::string, std::uint64_t> counts;  // std::less<std::string> is byte order
  if (!connections.is_object()) return {};
  auto list = connections.find("connections");
  if (list == connections.end() || !list->is_array()) return {};
  for (const auto& c : *list) {
    if (!c.is_object()) continue;
    auto meta = c.find("metadata");
    if (meta == c.end() || !meta->is_object()) continue;
    auto source = meta->find("sourceIP");
    if (source == meta->end() || !source->is_string()) continue;
    const auto& ip = source->get_ref<const std::string&>();
    if (self && ip == *self) continue;
    if (!is_private_lan_address(ip)) continue;
    // A new address starts at 0, so a listed device has at least one connection.
    ++counts[ip];
  }
  std::vector<LanDevice> devices;
  for (auto& [ip, n] : counts) devices.push_back(LanDevice{ip, n});
  return devices;
}

LanInfo lan_info(const LanReportEnv& env) {
  LanInfo info;
  info.address = outgoing_local_address(env.probe_address, env.probe_port);
  info.running = env.kernel_running();
  if (info.running) info.port = env.proxy_port;
  if (auto endpoint = env.controller()) {
    if (auto answer = engine::controller_request(*endpoint, "/connections", false)) {
      // Without an address nothing is left out as this machine's own.
      info.devices = count_lan_devices(*answer, info.address);
    }
  }
  return info;
}

}  // namespace network
