#pragma once
// The machine's network adapters and routes, as the client's route and adapter checks need them.
#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "platform/sys_error.h"

namespace platform {

struct UnicastAddress {
  int family = 0;        // AF_INET or AF_INET6
  std::string address;   // text form, e.g. "192.168.1.23", "fe80::1"
  std::uint8_t prefix_length = 0;
  bool operator==(const UnicastAddress&) const = default;
};

struct Adapter {
  std::string alias;          // the interface name, e.g. "eth0"
  std::uint32_t index = 0;
  bool up = false;            // operational status up
  bool hardware = false;      // backed by a device, not a virtual interface
  std::string mac;            // "52-54-00-12-34-56"; empty when none
  std::uint32_t ipv4_metric = 0;  // interface metrics (Windows); Linux has none, so 0
  std::uint32_t ipv6_metric = 0;
  std::vector<UnicastAddress> unicast;
  bool operator==(const Adapter&) const = default;
};

struct Route {
  int family = 0;
  std::string destination;     // network address text
  std::uint8_t prefix_length = 0;
  std::optional<std::string> gateway;  // absent for on-link routes
  std::uint32_t if_index = 0;
  std::uint32_t metric = 0;
  std::optional<std::string> preferred_source;
  bool operator==(const Route&) const = default;
};

class NetworkInventory {
 public:
  virtual ~NetworkInventory() = default;
  // Adapters in index order.
  virtual SysResult<std::vector<Adapter>> adapters() = 0;
  // Unicast routes of the main table, IPv4 then IPv6.
  virtual SysResult<std::vector<Route>> routes() = 0;
};

#ifdef _WIN32
// GetAdaptersAddresses for the adapters (GetIfEntry2 for the hardware mark), GetIpForwardTable2
// for the routes, each route's metric with its interface's metric added as Windows ranks them.
// Multicast and broadcast destinations are left out; no route has a preferred source.
std::unique_ptr<NetworkInventory> make_windows_network_inventory();
#endif

// getifaddrs for addresses and flags, `sysfs_net` (normally /sys/class/net) for state, hardware
// and link address, netlink for routes.
std::unique_ptr<NetworkInventory> make_linux_network_inventory(std::filesystem::path sysfs_net = "/sys/class/net");

// The pieces the Linux inventory is made of, open for tests with fixtures.
struct InterfaceAddressEntry {
  std::string name;
  std::uint32_t index = 0;
  unsigned flags = 0;  // IFF_*
  std::optional<UnicastAddress> address;
};
std::vector<Adapter> assemble_adapters(const std::vector<InterfaceAddressEntry>& entries,
                                       const std::filesystem::path& sysfs_net);
// Parses the messages of an RTM_GETROUTE dump (one or more netlink messages back to back).
// Returns std::nullopt when the dump is malformed; stops at NLMSG_DONE.
std::optional<std::vector<Route>> parse_route_dump(const std::vector<std::uint8_t>& bytes, bool* done = nullptr);

// The route table as `netstat -rn` prints it on Windows: interface list, IPv4 and IPv6 tables.
std::string format_windows_route_table(const std::vector<Adapter>& adapters, const std::vector<Route>& routes);

}  // namespace platform
