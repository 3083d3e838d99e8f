/*
 * Prints adapters and routes as text in the layout of the Windows route table: the interface list,
 * then the IPv4 routes, then the IPv6 routes. The routes of both families come in one vector,
 * which is walked once for each table, and rows keep the order of the input. IPv4 rows need the
 * adapters to fill their interface column, while IPv6 rows print the interface index alone.
 */
#ifdef _WIN32
#include "platform/winsock_windows.h"
#else
#include <arpa/inet.h>
#include <netinet/in.h>
#endif

#include <algorithm>

#include <fmt/format.h>

#include "platform/network_inventory.h"

namespace platform {
namespace {

constexpr const char* kRule = "===========================================================================\n";
constexpr std::size_t kIpv6DestinationWidth = 24;

std::string netmask_text(std::uint8_t prefix) {
  // A prefix of 24 gives 1 << 8 = 256, less 1 is 255, and inverted 0xffffff00, or 255.255.255.0.
  // Prefix 0 is handled apart because a shift by 32 is undefined for a 32-bit value, and prefixes
  // above 32 would make the shift negative.
  std::uint32_t mask = prefix == 0 ? 0 : (prefix >= 32 ? 0xffffffffu : ~((1u << (32 - prefix)) - 1));
  return fmt::format("{}.{}.{}.{}", mask >> 24, (mask >> 16) & 0xff, (mask >> 8) & 0xff, mask & 0xff);
}

const Adapter* adapter_of(const std::vector<Adapter>& adapters, std::uint32_t index) {
  for (const auto& a : adapters)
    if (a.index == index) return &a;
  return nullptr;
}

// The interface column of an IPv4 row: the route's source address, else the adapter's first
// IPv4 address.
std::optional<std::string> ipv4_interface(const std::vector<Adapter>& adapters, const Route& r) {
  if (r.preferred_source) return r.preferred_source;
  if (const Adapter* a = adapter_of(adapters, r.if_index))
    for (const auto& u : a->unicast)
      if (u.family == AF_INET) return u.address;
  return std::nullopt;
}

}  // namespace

std::string format_windows_route_table(const std::vector<Adapter>& adapters, const std::vector<Route>& routes) {
  std::string out = kRule;
  out += "Interface List\n";
  for (const auto& a : adapters) {
    std::string mac = a.mac;
    std::replace(mac.begin(), mac.end(), '-', ' ');
    // The 24 dots are as wide as a MAC of 17 characters plus the 7 of " ......", so the names line
    // up.
    std::string middle = mac.empty() ? std::string(24, '.') : mac + " ......";
    out += fmt::format("{:>3}...{}{}\n", a.index, middle, a.alias);
  }
  out += kRule;
  out += "\nIPv4 Route Table\n";
  out += kRule;
  out += "Active Routes:\n";
  out += "Network Destination        Netmask          Gateway       Interface  Metric\n";
  for (const auto& r : routes) {
    if (r.family != AF_INET) continue;
    auto iface = ipv4_interface(adapters, r);
    // A route with neither a source address nor an adapter with an IPv4 address gets no row.
    if (!iface) continue;
    out += fmt::format("{:>17}{:>17}{:>17}{:>16}{:>7}\n", r.destination, netmask_text(r.prefix_length),
                       r.gateway.value_or("On-link"), *iface, r.metric);
  }
  out += kRule;
  out += "Persistent Routes:\n  None\n";
  out += "\nIPv6 Route Table\n";
  out += kRule;
  out += "Active Routes:\n";
  out += " If Metric Network Destination      Gateway\n";
  for (const auto& r : routes) {
    if (r.family != AF_INET6) continue;
    std::string dest = fmt::format("{}/{}", r.destination, r.prefix_length);
    std::string gateway = r.gateway.value_or("On-link");
    if (dest.size() < kIpv6DestinationWidth + 1) {
      out += fmt::format("{:>3} {:>6} {:<{}} {}\n", r.if_index, r.metric, dest, kIpv6DestinationWidth, gateway);
    } else {
      // A destination too wide for its column puts the gateway on a line of its own.
      out += fmt::format("{:>3} {:>6} {}\n", r.if_index, r.metric, dest);
      // The indent is 3 for the index, 6 for the metric and 2 spaces, which makes 11, then 24 for
      // the destination and 1 more space: 36 in all, where the gateways of the other rows begin.
      out += fmt::format("{:>{}}{}\n", "", 11 + kIpv6DestinationWidth + 1, gateway);
    }
  }
  out += kRule;
  out += "Persistent Routes:\n  None\n";
  return out;
}

}  // namespace platform
