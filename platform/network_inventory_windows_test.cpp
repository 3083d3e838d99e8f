#include <winsock2.h>
#include <ws2tcpip.h>

#include <iphlpapi.h>
#include <netioapi.h>

#include <algorithm>
#include <fstream>
#include <regex>
#include <set>
#include <sstream>
#include <string>

#include <gtest/gtest.h>

#include "base/win32.h"
#include "platform/addresses.h"
#include "platform/network_inventory.h"

namespace platform {
namespace {

TEST(WindowsNetworkInventoryTest, ListsTheAdaptersInIndexOrderWithTheLoopbackAddress) {
  auto adapters = make_windows_network_inventory()->adapters();
  ASSERT_TRUE(adapters) << adapters.error().text();
  ASSERT_FALSE(adapters->empty());
  const std::regex mac("[0-9A-F]{2}(-[0-9A-F]{2})*");
  std::set<std::uint32_t> indexes;
  bool loopback_seen = false;
  for (const Adapter& a : *adapters) {
    SCOPED_TRACE(a.alias);
    EXPECT_FALSE(a.alias.empty());
    EXPECT_NE(a.index, 0u);
    EXPECT_TRUE(indexes.insert(a.index).second) << "index " << a.index << " twice";
    if (!a.mac.empty()) {
      EXPECT_TRUE(std::regex_match(a.mac, mac)) << a.mac;
    }
    for (const auto& u : a.unicast) {
      EXPECT_TRUE(u.family == AF_INET || u.family == AF_INET6);
      EXPECT_LE(u.prefix_length, u.family == AF_INET ? 32 : 128);
    }
    if (std::find(a.unicast.begin(), a.unicast.end(), UnicastAddress{AF_INET, "127.0.0.1", 8}) != a.unicast.end()) {
      loopback_seen = true;
      EXPECT_FALSE(a.hardware);
      EXPECT_TRUE(a.mac.empty()) << a.mac;
    }
  }
  EXPECT_TRUE(std::is_sorted(adapters->begin(), adapters->end(),
                             [](const Adapter& x, const Adapter& y) { return x.index < y.index; }));
  EXPECT_TRUE(loopback_seen);
}

// Under Wine, whether the host (Linux, seen through drive Z:) has a route beyond the loopback's own:
// Wine lists the host's routes, and a host with only the loopback up (a bare network namespace)
// has none to list, where Windows always lists the loopback's.
bool wine_host_has_routes() {
  std::ifstream v4("Z:\\proc\\net\\route");
  std::string line;
  for (std::getline(v4, line); std::getline(v4, line);)
    if (!line.empty()) return true;
  std::ifstream v6("Z:\\proc\\net\\ipv6_route");
  while (std::getline(v6, line)) {
    std::istringstream fields(line);
    std::string field, device;
    while (fields >> field) device = field;
    if (!device.empty() && device != "lo") return true;
  }
  return false;
}

TEST(WindowsNetworkInventoryTest, RoutesComeIPv4FirstUnicastOnlyWithNoGatewayWhenOnLink) {
  auto routes = make_windows_network_inventory()->routes();
  ASSERT_TRUE(routes) << routes.error().text();
  if (routes->empty() && base::win::running_under_wine() && !wine_host_has_routes()) {
    GTEST_SKIP() << "Wine: GetIpForwardTable2: lists the host's routes, and this host has only the loopback up, "
                    "whose own routes Wine leaves out (Windows lists them)";
  }
  ASSERT_FALSE(routes->empty());
  EXPECT_TRUE(std::is_sorted(routes->begin(), routes->end(), [](const Route& x, const Route& y) {
    return (x.family == AF_INET) > (y.family == AF_INET);
  }));
  int on_link = 0;
  for (const Route& r : *routes) {
    SCOPED_TRACE(r.destination + "/" + std::to_string(r.prefix_length));
    EXPECT_TRUE(r.family == AF_INET || r.family == AF_INET6);
    EXPECT_NE(r.if_index, 0u);
    EXPECT_FALSE(r.preferred_source);
    if (auto v4 = parse_ipv4(r.destination)) {
      EXPECT_NE((*v4)[0] & 0xF0, 0xE0) << "multicast";
      EXPECT_NE(r.destination, "255.255.255.255");
    } else if (auto v6 = parse_ipv6(r.destination)) {
      EXPECT_NE((*v6)[0], 0xFF) << "multicast";
    } else {
      ADD_FAILURE() << "not an address";
    }
    if (r.gateway) {
      EXPECT_NE(*r.gateway, r.family == AF_INET ? "0.0.0.0" : "::");
    } else {
      ++on_link;
    }
  }
  EXPECT_GT(on_link, 0) << "every network has routes without a gateway, the loopback's at least";
}

// Each route ranks as Windows ranks it: its own metric plus its interface's metric for the family,
// read here from the interface table rather than from the adapter list the inventory uses.
TEST(WindowsNetworkInventoryTest, RoutesCarryTheirInterfaceMetric) {
  if (base::win::running_under_wine()) {
    GTEST_SKIP() << "Wine: GetIpInterfaceEntry: not implemented, the interface metrics cannot be read to compare";
  }
  auto routes = make_windows_network_inventory()->routes();
  ASSERT_TRUE(routes) << routes.error().text();
  PMIB_IPFORWARD_TABLE2 table = nullptr;
  ASSERT_EQ(::GetIpForwardTable2(AF_UNSPEC, &table), static_cast<DWORD>(NO_ERROR));
  int checked = 0;
  for (const Route& r : *routes) {
    SCOPED_TRACE(r.destination + "/" + std::to_string(r.prefix_length));
    for (ULONG i = 0; i < table->NumEntries; ++i) {
      const auto& row = table->Table[i];
      if (row.InterfaceIndex != r.if_index || row.DestinationPrefix.PrefixLength != r.prefix_length ||
          row.DestinationPrefix.Prefix.si_family != r.family) {
        continue;
      }
      char text[INET6_ADDRSTRLEN] = {};
      const void* bytes = r.family == AF_INET ? static_cast<const void*>(&row.DestinationPrefix.Prefix.Ipv4.sin_addr)
                                              : static_cast<const void*>(&row.DestinationPrefix.Prefix.Ipv6.sin6_addr);
      if (::inet_ntop(r.family, bytes, text, sizeof text) == nullptr || r.destination != text) continue;
      MIB_IPINTERFACE_ROW interface_row{};
      interface_row.Family = static_cast<ADDRESS_FAMILY>(r.family);
      interface_row.InterfaceIndex = r.if_index;
      if (::GetIpInterfaceEntry(&interface_row) != NO_ERROR) continue;
      EXPECT_EQ(r.metric, row.Metric + interface_row.Metric);
      ++checked;
      break;
    }
  }
  ::FreeMibTable(table);
  EXPECT_GT(checked, 0) << "no route's interface could be read from the interface table";
}

}  // namespace
}  // namespace platform
