#include "platform/network_inventory.h"

#include <arpa/inet.h>
#include <linux/netlink.h>
#include <linux/rtnetlink.h>
#include <net/if.h>
#include <netinet/in.h>

#include <algorithm>
#include <cstring>
#include <fstream>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "base/process.h"
#include "platform/fakes/network_inventory_fake.h"
#include "platform/fakes/temp_dir.h"
#include "platform/system_programs.h"

namespace platform {
namespace {

namespace fs = std::filesystem;
using ::testing::HasSubstr;

// Builds one RTM_NEWROUTE message the way the kernel lays it out.
class RouteMessage {
 public:
  RouteMessage(int family, std::uint8_t dst_len, std::uint8_t table = RT_TABLE_MAIN, std::uint8_t type = RTN_UNICAST)
      : family_(family) {
    rtmsg rt{};
    rt.rtm_family = static_cast<unsigned char>(family);
    rt.rtm_dst_len = dst_len;
    rt.rtm_table = table;
    rt.rtm_type = type;
    body_.resize(NLMSG_ALIGN(sizeof rt));
    std::memcpy(body_.data(), &rt, sizeof rt);
  }
  RouteMessage& addr(unsigned short type, const char* text) {
    unsigned char buf[16];
    ::inet_pton(family_, text, buf);
    return attr(type, buf, family_ == AF_INET ? 4 : 16);
  }
  RouteMessage& u32(unsigned short type, std::uint32_t v) { return attr(type, &v, 4); }
  RouteMessage& attr(unsigned short type, const void* data, std::size_t len) {
    rtattr a{};
    a.rta_len = static_cast<unsigned short>(RTA_LENGTH(len));
    a.rta_type = type;
    std::size_t at = body_.size();
    body_.resize(at + RTA_ALIGN(a.rta_len));
    std::memcpy(body_.data() + at, &a, sizeof a);
    std::memcpy(body_.data() + at + RTA_LENGTH(0), data, len);
    return *this;
  }
  void append_to(std::vector<std::uint8_t>& out, std::uint16_t msg_type = RTM_NEWROUTE) const {
    nlmsghdr nh{};
    nh.nlmsg_len = static_cast<std::uint32_t>(NLMSG_LENGTH(body_.size()));
    nh.nlmsg_type = msg_type;
    std::size_t at = out.size();
    out.resize(at + NLMSG_ALIGN(nh.nlmsg_len));
    std::memcpy(out.data() + at, &nh, sizeof nh);
    std::copy(body_.begin(), body_.end(), out.begin() + static_cast<std::ptrdiff_t>(at + NLMSG_HDRLEN));
  }

 private:
  int family_;
  std::vector<std::uint8_t> body_;
};

void append_done(std::vector<std::uint8_t>& out) {
  nlmsghdr nh{};
  nh.nlmsg_len = NLMSG_LENGTH(4);
  nh.nlmsg_type = NLMSG_DONE;
  std::size_t at = out.size();
  out.resize(at + NLMSG_ALIGN(nh.nlmsg_len));
  std::memcpy(out.data() + at, &nh, sizeof nh);
}

TEST(RouteDumpTest, ReadsMainTableUnicastRoutesOfBothFamilies) {
  std::vector<std::uint8_t> dump;
  RouteMessage(AF_INET, 0).addr(RTA_GATEWAY, "192.168.1.1").u32(RTA_OIF, 2).u32(RTA_PRIORITY, 25).append_to(dump);
  RouteMessage(AF_INET, 24).addr(RTA_DST, "192.168.1.0").addr(RTA_PREFSRC, "192.168.1.23").u32(RTA_OIF, 2).append_to(dump);
  RouteMessage(AF_INET, 8, RT_TABLE_LOCAL, RTN_LOCAL).addr(RTA_DST, "127.0.0.0").u32(RTA_OIF, 1).append_to(dump);
  RouteMessage(AF_INET, 0, RT_TABLE_UNSPEC).u32(RTA_TABLE, 1000).u32(RTA_OIF, 7).append_to(dump);  // policy table
  RouteMessage(AF_INET6, 0).addr(RTA_GATEWAY, "fe80::1").u32(RTA_OIF, 12).u32(RTA_PRIORITY, 281).append_to(dump);
  bool done = false;
  auto routes = parse_route_dump(dump, &done);
  ASSERT_TRUE(routes);
  EXPECT_FALSE(done);
  ASSERT_EQ(routes->size(), 3u);
  EXPECT_EQ((*routes)[0], (Route{AF_INET, "0.0.0.0", 0, "192.168.1.1", 2, 25, std::nullopt}));
  EXPECT_EQ((*routes)[1], (Route{AF_INET, "192.168.1.0", 24, std::nullopt, 2, 0, "192.168.1.23"}));
  EXPECT_EQ((*routes)[2], (Route{AF_INET6, "::", 0, "fe80::1", 12, 281, std::nullopt}));

  append_done(dump);
  ASSERT_TRUE(parse_route_dump(dump, &done));
  EXPECT_TRUE(done);
}

TEST(RouteDumpTest, MalformedDumpsAreRefused) {
  std::vector<std::uint8_t> dump;
  RouteMessage(AF_INET, 0).u32(RTA_OIF, 2).append_to(dump);
  auto truncated = dump;
  truncated.resize(truncated.size() - 4);
  EXPECT_FALSE(parse_route_dump(truncated));

  auto bad_attr = dump;
  // Claim an attribute longer than its message.
  rtattr a{};
  std::memcpy(&a, bad_attr.data() + NLMSG_HDRLEN + NLMSG_ALIGN(sizeof(rtmsg)), sizeof a);
  a.rta_len = 200;
  std::memcpy(bad_attr.data() + NLMSG_HDRLEN + NLMSG_ALIGN(sizeof(rtmsg)), &a, sizeof a);
  EXPECT_FALSE(parse_route_dump(bad_attr));

  std::vector<std::uint8_t> error;
  RouteMessage(AF_INET, 0).append_to(error, NLMSG_ERROR);
  EXPECT_FALSE(parse_route_dump(error));
}

TEST(AdapterAssemblyTest, SysfsDecidesStateHardwareAndLinkAddress) {
  TempDir sys;
  auto make = [&](const std::string& name, const std::string& oper, const std::string& mac, bool device) {
    fs::create_directories(sys / name);
    std::ofstream(sys / name / "operstate") << oper << "\n";
    std::ofstream(sys / name / "address") << mac << "\n";
    if (device) fs::create_directories(sys / name / "device");
  };
  make("lo", "unknown", "00:00:00:00:00:00", false);
  make("eth0", "up", "52:54:00:ab:cd:ef", true);
  make("wg0", "unknown", "", false);
  make("wlan0", "down", "aa:bb:cc:dd:ee:ff", true);
  const unsigned up_running = IFF_UP | IFF_RUNNING;
  std::vector<InterfaceAddressEntry> entries = {
      {"eth0", 2, up_running, UnicastAddress{AF_INET, "192.168.1.23", 24}},
      {"lo", 1, up_running | IFF_LOOPBACK, UnicastAddress{AF_INET, "127.0.0.1", 8}},
      {"eth0", 2, up_running, UnicastAddress{AF_INET6, "fe80::5054:ff:feab:cdef", 64}},
      {"eth0", 2, up_running, std::nullopt},
      {"wg0", 5, IFF_UP, UnicastAddress{AF_INET, "10.0.0.2", 32}},
      {"wlan0", 3, IFF_UP, std::nullopt},
  };
  auto adapters = assemble_adapters(entries, sys.path());
  ASSERT_EQ(adapters.size(), 4u);
  EXPECT_EQ(adapters[0].alias, "lo");
  EXPECT_TRUE(adapters[0].up);
  EXPECT_FALSE(adapters[0].hardware);
  EXPECT_EQ(adapters[0].mac, "");
  EXPECT_EQ(adapters[1].alias, "eth0");
  EXPECT_TRUE(adapters[1].up);
  EXPECT_TRUE(adapters[1].hardware);
  EXPECT_EQ(adapters[1].mac, "52-54-00-AB-CD-EF");
  EXPECT_EQ(adapters[1].unicast.size(), 2u);
  EXPECT_EQ(adapters[2].alias, "wlan0");
  EXPECT_FALSE(adapters[2].up);
  EXPECT_EQ(adapters[3].alias, "wg0");
  EXPECT_FALSE(adapters[3].up) << "up but not running";
  EXPECT_FALSE(adapters[3].hardware);
}

TEST(LinuxNetworkInventoryTest, ReadsThisMachine) {
  auto inventory = make_linux_network_inventory();
  auto adapters = inventory->adapters();
  ASSERT_TRUE(adapters) << adapters.error().text();
  auto lo = std::find_if(adapters->begin(), adapters->end(), [](const Adapter& a) { return a.alias == "lo"; });
  ASSERT_NE(lo, adapters->end());
  EXPECT_EQ(lo->index, ::if_nametoindex("lo"));
  EXPECT_FALSE(lo->hardware);
  EXPECT_NE(std::find(lo->unicast.begin(), lo->unicast.end(), UnicastAddress{AF_INET, "127.0.0.1", 8}), lo->unicast.end());

  auto routes = inventory->routes();
  ASSERT_TRUE(routes) << routes.error().text();
  for (const auto& r : *routes) {
    EXPECT_TRUE(r.family == AF_INET || r.family == AF_INET6);
    EXPECT_NE(r.if_index, 0u) << r.destination;
  }
}

TEST(NetstatStandInTest, PrintsTheDefaultRoutesOfThisMachine) {
  base::ignore_sigpipe();
  auto inventory = make_linux_network_inventory();
  auto adapters = inventory->adapters().value();
  auto routes = inventory->routes().value();
  auto programs = make_system_programs(default_system_programs_dir().value());
  ProgramRun run;
  run.args = {"-rn"};
  auto r = programs->run("netstat.exe", run);
  ASSERT_TRUE(r) << r.error().text;
  EXPECT_EQ(r->exit_code, 0u) << r->err;
  EXPECT_EQ(r->out, format_windows_route_table(adapters, routes));
  EXPECT_THAT(r->out, HasSubstr("IPv4 Route Table"));
  run.args = {"-an"};
  EXPECT_EQ(programs->run("netstat.exe", run)->exit_code, 1u);
}

TEST(FakeNetworkInventoryTest, AnswersWhatItIsGiven) {
  FakeNetworkInventory fake;
  fake.route_list = {{AF_INET, "0.0.0.0", 0, "10.0.0.1", 3, 5, std::nullopt}};
  EXPECT_EQ(fake.routes().value().size(), 1u);
  fake.adapters_error = 111;
  EXPECT_EQ(fake.adapters().error().code, 111u);
}

}  // namespace
}  // namespace platform
