#include "network/default_routes.h"

#include <netinet/in.h>
#include <sys/stat.h>

#include <chrono>
#include <fstream>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "storage/atomic_file.h"
#include "platform/fakes/network_inventory_fake.h"
#include "platform/fakes/system_programs_fake.h"
#include "platform/fakes/temp_dir.h"

namespace network {
namespace {

namespace fs = std::filesystem;

std::string fixture(const std::string& name) {
  return *storage::read_file_nofollow(fs::path(NETWORK_TESTDATA_DIR) / name);
}

TEST(DefaultRouteParse, Fixtures) {
  struct Case {
    const char* file;
    RouteList want;
  };
  const Case cases[] = {
      {"home_wifi.txt", {"IPv4:192.168.1.23:192.168.1.1:25", "IPv6:12:fe80::1:281"}},
      {"vpn.txt", {"IPv4:10.8.0.6:On-link:1", "IPv4:192.168.1.23:192.168.1.1:25", "IPv6:23:On-link:5"}},
      {"offline.txt", {}},
  };
  for (const auto& c : cases) {
    auto routes = parse_default_routes(fixture(c.file));
    ASSERT_TRUE(routes) << c.file << ": " << routes.error().text;
    EXPECT_EQ(*routes, c.want) << c.file;
  }
}

TEST(DefaultRouteParse, RowsByTable) {
  struct Case {
    const char* text;
    base::Result<RouteList> want;
  };
  const Case cases[] = {
      {"0.0.0.0 0.0.0.0 192.168.1.1 192.168.1.23 25", RouteList{"IPv4:192.168.1.23:192.168.1.1:25"}},
      {"12 281 ::/0 fe80::1", RouteList{"IPv6:12:fe80::1:281"}},
      {"0.0.0.0 0.0.0.0 a 10.0.0.1 +007\n0.0.0.0\t0.0.0.0  a  10.0.0.1  7", RouteList{"IPv4:10.0.0.1:a:7"}},
      {"+12 +281 ::/0 gw", RouteList{"IPv6:12:gw:281"}},
      {"0.0.0.0 0.0.0.0 gw 10.0.0.1", RouteList{}},
      {"\xff\xfe garbage line\n", RouteList{}},
      {"0.0.0.0 0.0.0.0 gw eth0 25", base::fail("IPv4 默认路由接口无效")},
      {"0.0.0.0 0.0.0.0 gw 10.0.0.01 25", base::fail("IPv4 默认路由接口无效")},
      {"0.0.0.0 0.0.0.0 gw 10.0.0.256 25", base::fail("IPv4 默认路由接口无效")},
      {"0.0.0.0 0.0.0.0 gw 10.0.0.1 -1", base::fail("IPv4 默认路由优先级无效")},
      {"0.0.0.0 0.0.0.0 gw 10.0.0.1 18446744073709551616", base::fail("IPv4 默认路由优先级无效")},
      {"12 281 ::/0", base::fail("IPv6 默认路由格式无效")},
      {"x 281 ::/0 gw", base::fail("IPv6 默认路由接口无效")},
      {"4294967296 281 ::/0 gw", base::fail("IPv6 默认路由接口无效")},
      {"12 ++1 ::/0 gw", base::fail("IPv6 默认路由优先级无效")},
  };
  for (const auto& c : cases) EXPECT_EQ(parse_default_routes(c.text), c.want) << c.text;
}

TEST(DefaultRouteParse, OrderAndRepeatsDoNotMatter) {
  auto a = parse_default_routes("12 281 ::/0 fe80::1\n0.0.0.0 0.0.0.0 gw 10.0.0.1 5\n");
  auto b = parse_default_routes("0.0.0.0 0.0.0.0 gw 10.0.0.1 5\n12 281 ::/0 fe80::1\n12 281 ::/0 fe80::1\n");
  ASSERT_TRUE(a && b);
  EXPECT_EQ(*a, *b);
  EXPECT_EQ(a->size(), 2u);
}

TEST(DefaultRouteRead, RunsTheToolWithItsLimits) {
  platform::FakeSystemPrograms programs;
  programs.results["netstat.exe"] = platform::ProgramResult{0, false, fixture("home_wifi.txt"), {}, false};
  auto routes = read_default_routes(programs);
  ASSERT_TRUE(routes);
  EXPECT_EQ(routes->size(), 2u);
  ASSERT_EQ(programs.calls.size(), 1u);
  EXPECT_EQ(programs.calls[0].program, "netstat.exe");
  EXPECT_EQ(programs.calls[0].args, std::vector<std::string>{"-rn"});
  EXPECT_EQ(programs.calls[0].time_limit, std::chrono::milliseconds(2000));

  // A limit the caller gives reaches the tool in place of the build's.
  ASSERT_TRUE(read_default_routes(programs, std::chrono::seconds(60)));
  ASSERT_EQ(programs.calls.size(), 2u);
  EXPECT_EQ(programs.calls[1].time_limit, std::chrono::milliseconds(60000));

  programs.start_failures["netstat.exe"] = true;
  EXPECT_EQ(read_default_routes(programs).error().text, "默认网络路由读取失败");
}

// A limit no loaded machine outlasts, for a tool that answers (or floods): only a fault then
// decides how a read ends.
constexpr std::chrono::milliseconds kAnsweringToolLimit = std::chrono::seconds(60);

// Real child processes: stand-ins of the tool that misbehave.
class RouteToolTest : public ::testing::Test {
 protected:
  void tool(const std::string& script) {
    fs::path exe = dir_.path() / "netstat.exe";
    ASSERT_TRUE(storage::write_file_atomic(exe, "#!/bin/sh\n" + script + "\n", 0700));
  }
  // Within kAnsweringToolLimit.
  base::Result<RouteList> read(std::chrono::milliseconds* took = nullptr) {
    return timed(took, [](platform::SystemPrograms& p) { return read_default_routes(p, kAnsweringToolLimit); });
  }
  // Within the build's limit.
  base::Result<RouteList> read_with_build_limit(std::chrono::milliseconds* took) {
    return timed(took, [](platform::SystemPrograms& p) { return read_default_routes(p); });
  }
  platform::TempDir dir_;

 private:
  template <class Read>
  base::Result<RouteList> timed(std::chrono::milliseconds* took, Read read) {
    auto programs = platform::make_system_programs(dir_.path());
    auto start = std::chrono::steady_clock::now();
    auto r = read(*programs);
    if (took)
      *took = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - start);
    return r;
  }
};

TEST_F(RouteToolTest, MissingToolAndRefusal) {
  EXPECT_EQ(read().error().text, "无法定位系统网络工具");
  tool("echo '0.0.0.0 0.0.0.0 gw 10.0.0.1 5'; exit 1");
  EXPECT_EQ(read().error().text, "默认网络路由读取被拒绝");
  tool("echo '0.0.0.0 0.0.0.0 gw 10.0.0.1 5'");
  EXPECT_EQ(read(), (RouteList{"IPv4:10.0.0.1:gw:5"}));
}

TEST_F(RouteToolTest, HangingToolIsKilledAtTheTimeLimit) {
  tool("exec sleep 30");
  std::chrono::milliseconds took{};
  EXPECT_EQ(read_with_build_limit(&took).error().text, "默认网络路由读取超时");
  EXPECT_GE(took, std::chrono::milliseconds(1900));
  // Killed, not waited for: a tool left to run would hold the read for its 30 s.
  EXPECT_LT(took, std::chrono::seconds(20));
}

TEST_F(RouteToolTest, OutputCap) {
  tool("head -c 131072 /dev/zero");
  EXPECT_EQ(read(), RouteList{});
  tool("head -c 131073 /dev/zero");
  EXPECT_EQ(read().error().text, "默认网络路由超过大小限制");
  // A tool that never stops writing is cut off at the cap, long before the time limit: a reader
  // that kept draining it would only stop there.
  tool("exec yes '0.0.0.0 0.0.0.0 gw 10.0.0.1 5'");
  std::chrono::milliseconds took{};
  EXPECT_EQ(read(&took).error().text, "默认网络路由超过大小限制");
  EXPECT_LT(took, kAnsweringToolLimit / 2);
}

TEST_F(RouteToolTest, FloodIsCutOffAtTheCapNotDrained) {
  // The tool would only get past its flood (more than the cap plus a pipe buffer) if the reader
  // kept draining it; stopped at the cap, it is killed while still writing.
  fs::path drained = dir_.path() / "drained";
  tool("head -c 400000 /dev/zero; touch '" + drained.string() + "'; exec sleep 30");
  EXPECT_EQ(read().error().text, "默认网络路由超过大小限制");
  EXPECT_FALSE(fs::exists(drained));
}

TEST(RouteToolStandIn, ReadsThisMachinesTable) {
  auto dir = platform::default_system_programs_dir();
  ASSERT_TRUE(dir) << dir.error().text;
  auto programs = platform::make_system_programs(*dir);
  auto routes = read_default_routes(*programs, kAnsweringToolLimit);
  ASSERT_TRUE(routes) << routes.error().text;
  for (const auto& r : *routes) EXPECT_TRUE(r.starts_with("IPv4:") || r.starts_with("IPv6:")) << r;
}

// The guard's reader on this platform: no tool is started, yet the fingerprint is the one the
// tool's table gives.
TEST(InventoryRouteRead, FingerprintsTheDefaultRoutes) {
  platform::FakeNetworkInventory inventory;
  inventory.adapter_list = {
      {"eth0", 2, true, true, "52-54-00-AB-CD-EF", 0, 0, {{AF_INET, "192.168.1.23", 24}}},
      {"wg0", 7, true, false, "", 0, 0, {{AF_INET, "10.8.0.6", 32}}},
  };
  inventory.route_list = {
      {AF_INET, "0.0.0.0", 0, "192.168.1.1", 2, 25, std::nullopt},
      {AF_INET, "192.168.1.0", 24, std::nullopt, 2, 0, std::nullopt},
      {AF_INET6, "::", 0, "fe80::1", 12, 281, std::nullopt},
  };
  auto reader = make_inventory_route_reader(inventory);
  const RouteList home = {"IPv4:192.168.1.23:192.168.1.1:25", "IPv6:12:fe80::1:281"};
  EXPECT_EQ(reader->read(), home);
  EXPECT_EQ(reader->read(), parse_default_routes(platform::format_windows_route_table(inventory.adapter_list,
                                                                                      inventory.route_list)));

  // Each kind of network change gives another fingerprint.
  struct Change {
    const char* what;
    platform::Route route;
    RouteList want;
  };
  const Change changes[] = {
      {"another gateway", {AF_INET, "0.0.0.0", 0, "192.168.1.254", 2, 25, std::nullopt},
       {"IPv4:192.168.1.23:192.168.1.254:25", "IPv6:12:fe80::1:281"}},
      {"another metric", {AF_INET, "0.0.0.0", 0, "192.168.1.1", 2, 50, std::nullopt},
       {"IPv4:192.168.1.23:192.168.1.1:50", "IPv6:12:fe80::1:281"}},
      {"a VPN's link", {AF_INET, "0.0.0.0", 0, std::nullopt, 7, 1, std::nullopt},
       {"IPv4:10.8.0.6:On-link:1", "IPv6:12:fe80::1:281"}},
  };
  for (const auto& c : changes) {
    inventory.route_list[0] = c.route;
    EXPECT_EQ(reader->read(), c.want) << c.what;
  }
  inventory.route_list = {};
  EXPECT_EQ(reader->read(), RouteList{}) << "no default route is a fingerprint too";

  inventory.routes_error = 5;
  EXPECT_EQ(reader->read().error().text, "默认网络路由读取失败");
  inventory.routes_error.reset();
  inventory.adapters_error = 5;
  EXPECT_EQ(reader->read().error().text, "默认网络路由读取失败");
}

// The table is held to the tool's output cap: a route table that would flood the tool's pipe is
// refused in the same words.
TEST(InventoryRouteRead, TableCap) {
  platform::FakeNetworkInventory inventory;
  inventory.adapter_list = {{"eth0", 2, true, true, "", 0, 0, {{AF_INET, "192.168.1.23", 24}}}};
  auto size = [&] {
    return platform::format_windows_route_table(inventory.adapter_list, inventory.route_list).size();
  };
  std::uint32_t next = 0;
  auto add = [&](std::size_t n) {
    for (; n > 0; --n, ++next)
      inventory.route_list.push_back(
          {AF_INET, fmt::format("10.{}.{}.0", next / 256, next % 256), 24, std::nullopt, 2, 0, std::nullopt});
  };
  // Rows of one width: most at once, the last ones one by one up to just past the cap.
  const std::size_t empty = size();
  add(1);
  const std::size_t row = size() - empty;
  add((kRouteOutputCapBytes - size()) / row);
  while (size() <= kRouteOutputCapBytes) add(1);
  auto reader = make_inventory_route_reader(inventory);
  EXPECT_EQ(reader->read().error().text, "默认网络路由超过大小限制");
  inventory.route_list.pop_back();
  ASSERT_LE(size(), kRouteOutputCapBytes);
  EXPECT_EQ(reader->read(), RouteList{});
}

TEST(InventoryRouteRead, ReadsThisMachinesTableAsTheToolDoes) {
  auto dir = platform::default_system_programs_dir();
  ASSERT_TRUE(dir) << dir.error().text;
  auto programs = platform::make_system_programs(*dir);
  auto inventory = platform::make_linux_network_inventory();
  EXPECT_EQ(make_inventory_route_reader(*inventory)->read(), read_default_routes(*programs, kAnsweringToolLimit));
}

}  // namespace
}  // namespace network
