#include "network/lan_report.h"

#include <gtest/gtest.h>

#include "network/testing/stub_http.h"

namespace network {
namespace {

using testing::stub_controller;
using testing::StubHttp;
using testing::StubRequest;

// Takes JSON values and not strings, so a source need not be text.
nlohmann::json connections_from(const std::vector<nlohmann::json>& sources) {
  nlohmann::json list = nlohmann::json::array();
  for (const auto& s : sources) list.push_back({{"id", "c"}, {"metadata", {{"sourceIP", s}}}});
  return {{"connections", list}};
}

TEST(LanReport, PrivateSourcesOnly) {
  struct Case {
    std::string_view ip;
    bool counted;
  };
  const Case cases[] = {
      {"10.0.0.5", true},      {"172.16.0.1", true},  {"172.31.255.255", true}, {"192.168.1.20", true},
      {"fd00::1", true},       {"fc00::9", true},     {"127.0.0.1", false},      {"100.64.0.1", false},
      {"fe80::1", false},      {"172.32.0.1", false}, {"172.15.255.255", false}, {"192.169.0.1", false},
      {"::1", false},          {"2001:db8::1", false}, {"fe00::1", false},       {"not an address", false},
      {"192.168.1.256", false}, {"", false},
      // The whole text is the address: what follows a NUL byte is not dropped.
      {std::string_view("10.0.0.5\0x", 10), false}, {std::string_view("fd00::1\0", 8), false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.ip));
    EXPECT_EQ(is_private_lan_address(c.ip), c.counted);
  }
}

TEST(LanReport, DevicesCountedBySourceInByteOrderWithoutThisMachine) {
  nlohmann::json answer = connections_from({"192.168.1.20", "10.0.0.5", "192.168.1.20", "127.0.0.1",
                                            "192.168.1.20", "fd00::1", "192.168.1.9", "100.64.0.1"});
  // Elements without a text source are skipped.
  answer["connections"].push_back({{"metadata", {{"sourceIP", 17}}}});
  // The metadata is an object here but has no source; the next element has no metadata at all.
  answer["connections"].push_back({{"metadata", nlohmann::json::object()}});
  answer["connections"].push_back({{"id", "no metadata"}});

  EXPECT_EQ(count_lan_devices(answer, std::nullopt),
            (std::vector<LanDevice>{{"10.0.0.5", 1}, {"192.168.1.20", 3}, {"192.168.1.9", 1}, {"fd00::1", 1}}));
  // This machine's own address is no device of the network.
  EXPECT_EQ(count_lan_devices(answer, std::string("192.168.1.20")),
            (std::vector<LanDevice>{{"10.0.0.5", 1}, {"192.168.1.9", 1}, {"fd00::1", 1}}));
  // A missing list and a null one both count as no devices, not as an error.
  EXPECT_TRUE(count_lan_devices(nlohmann::json::object(), std::nullopt).empty());
  EXPECT_TRUE(count_lan_devices({{"connections", nullptr}}, std::nullopt).empty());
}

TEST(LanReport, OutgoingAddressFromTheRouteToTheProbeAddress) {
  EXPECT_EQ(outgoing_local_address("127.0.0.1", 53), "127.0.0.1");
  // Text that is no address, and an IPv6 address given to the IPv4 lookup, both yield none.
  EXPECT_EQ(outgoing_local_address("no address", 53), std::nullopt);
  EXPECT_EQ(outgoing_local_address("::1", 53), std::nullopt);
}

TEST(LanReport, ReportFromTheRunningKernelsConnections) {
  const std::string secret(64, 'b');
  StubHttp controller("127.0.0.1", [](const StubRequest& r) -> StubHttp::Answer {
    // Any other target gets a 404, so a wrong path would show as an empty device list.
    if (r.target != "/connections") return {404, "{}"};
    return {200, connections_from({"192.168.1.20", "10.0.0.5", "192.168.1.20", "127.0.0.1", "192.168.1.20"}).dump()};
  });
  engine::ControllerEndpoint endpoint = stub_controller(controller, secret);

  LanReportEnv env{"127.0.0.1", 53, 18888, [] { return true; }, [&] { return std::optional(endpoint); }};
  LanInfo running = lan_info(env);
  EXPECT_EQ(running, (LanInfo{"127.0.0.1", 18888, true, {{"10.0.0.5", 1}, {"192.168.1.20", 3}}}));
  ASSERT_EQ(controller.requests().size(), 1u);
  EXPECT_EQ(controller.requests()[0].authorization, "Bearer " + secret);
  EXPECT_EQ(lan_info_json(running),
            nlohmann::json::parse(R"({"address":"127.0.0.1","port":18888,"running":true,
              "devices":[{"ip":"10.0.0.5","connections":1},{"ip":"192.168.1.20","connections":3}]})"));

  // No kernel: no port, no devices, and the controller is not asked.
  LanReportEnv idle{"127.0.0.1", 53, 18888, [] { return false; },
                    [] { return std::optional<engine::ControllerEndpoint>(); }};
  EXPECT_EQ(lan_info_json(lan_info(idle)),
            nlohmann::json::parse(R"({"address":"127.0.0.1","port":null,"running":false,"devices":[]})"));

  // No usable IPv4 route: no address, and the devices are counted without leaving one out.
  LanReportEnv unrouted = env;
  unrouted.probe_address = "not routable";
  // The loopback source is no longer matched as this machine, but it is still not a private
  // address, so the devices stay the same.
  EXPECT_EQ(lan_info(unrouted), (LanInfo{std::nullopt, 18888, true, {{"10.0.0.5", 1}, {"192.168.1.20", 3}}}));

  // A controller that fails leaves the list empty.
  StubHttp failing("127.0.0.1", [](const StubRequest&) { return StubHttp::Answer{500, "{}"}; });
  engine::ControllerEndpoint broken = stub_controller(failing, secret);
  LanReportEnv broken_env{"127.0.0.1", 53, 18888, [] { return true; }, [&] { return std::optional(broken); }};
  // Only the devices are lost; address, port and running state do not depend on the controller's
  // answer.
  EXPECT_EQ(lan_info(broken_env), (LanInfo{"127.0.0.1", 18888, true, {}}));
}

}  // namespace
}  // namespace network
