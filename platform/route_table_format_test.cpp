/*
 * Formats one fixed set of adapters and routes and looks for exact lines in the result, so a shift
 * in a column's width or padding breaks a match. The order of the lines is not checked.
 */
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "platform/addresses.h"
#include "platform/network_inventory.h"

namespace platform {
namespace {

using ::testing::HasSubstr;

TEST(RouteTableFormatTest, PrintsTheWindowsLayout) {
  std::vector<Adapter> adapters = {
      {"lo", 1, true, false, "", 0, 0, {{kIPv4Family, "127.0.0.1", 8}}},
      {"eth0", 2, true, true, "52-54-00-AB-CD-EF", 0, 0, {{kIPv4Family, "192.168.1.23", 24}}},
  };
  // The IPv4 routes carry no source address, so their interface column has to come from eth0.
  // Interface 12 has no adapter, which an IPv6 row does not need.
  std::vector<Route> routes = {
      {kIPv4Family, "0.0.0.0", 0, "192.168.1.1", 2, 25, std::nullopt},
      {kIPv4Family, "192.168.1.0", 24, std::nullopt, 2, 0, std::nullopt},
      {kIPv6Family, "::", 0, "fe80::1", 12, 281, std::nullopt},
      {kIPv6Family, "2001:db8:1234:5678:9abc::", 80, std::nullopt, 2, 256, std::nullopt},
  };
  std::string table = format_windows_route_table(adapters, routes);
  EXPECT_THAT(table, HasSubstr("  2...52 54 00 AB CD EF ......eth0\n"));
  // Three dots follow each index, and 24 more stand for the missing MAC.
  EXPECT_THAT(table, HasSubstr("  1" + std::string(27, '.') + "lo\n"));
  EXPECT_THAT(table, HasSubstr("Network Destination        Netmask          Gateway       Interface  Metric\n"));
  EXPECT_THAT(table, HasSubstr("          0.0.0.0          0.0.0.0      192.168.1.1    192.168.1.23     25\n"));
  EXPECT_THAT(table, HasSubstr("      192.168.1.0    255.255.255.0          On-link    192.168.1.23      0\n"));
  EXPECT_THAT(table, HasSubstr(" 12    281 ::/0                     fe80::1\n"));
  // This destination has 28 characters, over the 24 of its column, so the gateway moves to the
  // next line.
  EXPECT_THAT(table, HasSubstr("  2    256 2001:db8:1234:5678:9abc::/80\n" + std::string(36, ' ') + "On-link\n"));
  EXPECT_THAT(table, HasSubstr("\nIPv6 Route Table\n"));
}

}  // namespace
}  // namespace platform
