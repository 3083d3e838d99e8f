#include "lines/vexpath.h"

#include <sys/socket.h>

#include <atomic>
#include <functional>
#include <set>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "lines/automatic.h"
#include "lines/constants.h"
#include "operator/constants.h"
#include "settings/advanced_settings.h"
#include "engine/test_kernel.h"
#include "platform/fakes/network_inventory_fake.h"

namespace lines {
namespace {

using base::json::Json;
using platform::Adapter;
using platform::Route;
using platform::UnicastAddress;

Adapter adapter(std::string alias, std::uint32_t index, std::vector<UnicastAddress> addresses, bool hardware = true,
                bool up = true) {
  Adapter a;
  a.alias = std::move(alias);
  a.index = index;
  a.up = up;
  a.hardware = hardware;
  a.unicast = std::move(addresses);
  return a;
}
UnicastAddress v4(std::string text) { return UnicastAddress{AF_INET, std::move(text), 24}; }
UnicastAddress v6(std::string text) { return UnicastAddress{AF_INET6, std::move(text), 64}; }
Route default_v4(std::uint32_t index, std::uint32_t metric) {
  return Route{AF_INET, "0.0.0.0", 0, "192.168.1.1", index, metric, std::nullopt};
}
Route default_v6(std::uint32_t index, std::uint32_t metric) {
  return Route{AF_INET6, "::", 0, "fe80::1", index, metric, std::nullopt};
}
Route subnet_v4(std::uint32_t index) { return Route{AF_INET, "192.168.1.0", 24, std::nullopt, index, 0, std::nullopt}; }

TEST(NativeEgress, ChoosesAHardwareInterfaceWithADefaultRoute) {
  const std::string none(kNoPhysicalEgressText);
  const struct {
    const char* what;
    std::vector<Adapter> adapters;
    std::vector<Route> routes;
    std::string expected;  // "name address", or the failure text
  } cases[] = {
      {"a Wi-Fi adapter with a default route",
       {adapter("Wi-Fi", 3, {v4("192.168.1.23")})}, {subnet_v4(3), default_v4(3, 25)}, "Wi-Fi 192.168.1.23"},
      {"a virtual switch is skipped even with the better metric",
       {adapter("vEthernet (Default Switch)", 2, {v4("172.20.0.1")}), adapter("Wi-Fi", 3, {v4("192.168.1.23")})},
       {default_v4(2, 1), default_v4(3, 50)}, "Wi-Fi 192.168.1.23"},
      {"only tunnel and VPN names", {adapter("wg0", 4, {v4("10.8.0.2")}), adapter("VPN Client", 5, {v4("10.9.0.2")})},
       {default_v4(4, 1), default_v4(5, 1)}, none},
      {"every refused prefix in any case",
       {adapter("LOOPBACK1", 1, {v4("10.0.0.1")}), adapter("utun3", 2, {v4("10.0.0.2")}), adapter("Tun0", 3, {v4("10.0.0.3")}),
        adapter("tap1", 4, {v4("10.0.0.4")}), adapter("Tailscale", 5, {v4("10.0.0.5")}), adapter("ppp0", 6, {v4("10.0.0.6")}),
        adapter("ipsec0", 7, {v4("10.0.0.7")}), adapter("docker0", 8, {v4("10.0.0.8")}), adapter("veth12", 9, {v4("10.0.0.9")}),
        adapter("virbr0", 10, {v4("10.0.0.10")}), adapter("br-1a2b", 11, {v4("10.0.0.11")}), adapter("ZT7", 12, {v4("10.0.0.12")}),
        adapter("Clash", 13, {v4("10.0.0.13")}), adapter("mihomo", 14, {v4("10.0.0.14")}), adapter("sing-box", 15, {v4("10.0.0.15")}),
        adapter("WinTun", 16, {v4("10.0.0.16")}), adapter("warp", 17, {v4("10.0.0.17")}), adapter("lo", 18, {v4("10.0.0.18")}),
        adapter("LO0", 19, {v4("10.0.0.19")})},
       {default_v4(1, 1), default_v4(2, 1), default_v4(3, 1), default_v4(4, 1), default_v4(5, 1), default_v4(6, 1),
        default_v4(7, 1), default_v4(8, 1), default_v4(9, 1), default_v4(10, 1), default_v4(11, 1), default_v4(12, 1),
        default_v4(13, 1), default_v4(14, 1), default_v4(15, 1), default_v4(16, 1), default_v4(17, 1), default_v4(18, 1),
        default_v4(19, 1)},
       none},
      {"a virtual adapter is never a candidate", {adapter("eth1", 6, {v4("10.1.0.2")}, false)}, {default_v4(6, 1)}, none},
      {"an adapter that is down", {adapter("eth0", 2, {v4("10.1.0.2")}, true, false)}, {default_v4(2, 1)}, none},
      {"no default route", {adapter("eth0", 2, {v4("192.168.1.23")})}, {subnet_v4(2)}, none},
      {"a default route on another adapter", {adapter("eth0", 2, {v4("192.168.1.23")})}, {default_v4(7, 1)}, none},
      {"IPv4 before IPv6 even at a higher metric", {adapter("eth0", 2, {v6("2001:db8::23"), v4("192.168.1.23")})},
       {default_v6(2, 1), default_v4(2, 900)}, "eth0 192.168.1.23"},
      {"an IPv6 route does not make an IPv4 address a candidate", {adapter("eth0", 2, {v4("192.168.1.23"), v6("2001:db8::23")})},
       {default_v6(2, 5)}, "eth0 2001:db8::23"},
      {"the lower metric among hardware adapters",
       {adapter("eth0", 2, {v4("192.168.1.23")}), adapter("eth1", 3, {v4("192.168.2.23")})},
       {default_v4(2, 100), default_v4(3, 20), default_v4(2, 500)}, "eth1 192.168.2.23"},
      {"unusable addresses are passed over",
       {adapter("eth0", 2, {v4("169.254.3.4"), v4("127.0.0.2"), v4("0.0.0.0"), v4("255.255.255.255"), v4("224.0.0.5"),
                            v6("fe80::1"), v6("::1"), v6("ff02::1"), v6("::ffff:192.168.1.2"), v6("::"),
                            v6("2001:db8::5")})},
       {default_v4(2, 1), default_v6(2, 1)}, "eth0 2001:db8::5"},
  };
  for (const auto& c : cases) {
    platform::FakeNetworkInventory inventory;
    inventory.adapter_list = c.adapters;
    inventory.route_list = c.routes;
    base::FakeClock clock;
    auto chosen = find_native_egress(inventory, clock);
    const std::string got = chosen ? chosen->name + " " + chosen->address : chosen.error().text;
    EXPECT_EQ(got, c.expected) << c.what;
  }
}

TEST(NativeEgress, CandidatesCarryTheAdapterAndRouteMetric) {
  Adapter eth = adapter("eth0", 2, {v4("192.168.1.23"), v6("2001:db8::23")});
  eth.ipv4_metric = 25;
  eth.ipv6_metric = 40;
  auto candidates = egress_candidates({eth}, {default_v4(2, 100), default_v4(2, 10), default_v6(2, 3)});
  EXPECT_EQ(candidates, (std::vector<EgressCandidate>{{"eth0", 35, AF_INET, "192.168.1.23"},
                                                      {"eth0", 43, AF_INET6, "2001:db8::23"}}));
  // A name with a control character or over 255 bytes is passed over.
  EXPECT_FALSE(choose_egress({{"eth\x01", 1, AF_INET, "192.168.1.2"}, {std::string(256, 'e'), 1, AF_INET, "192.168.1.3"}}));
  EXPECT_EQ(choose_egress({{std::string(255, 'e'), 1, AF_INET, "192.168.1.3"}})->address, "192.168.1.3");
}

// An inventory that takes its time.
class SlowInventory final : public platform::NetworkInventory {
 public:
  SlowInventory(base::FakeClock& clock, std::chrono::seconds step) : clock_(clock), step_(step) {}
  platform::SysResult<std::vector<Adapter>> adapters() override {
    clock_.advance(step_);
    return std::vector<Adapter>{adapter("eth0", 2, {v4("192.168.1.23")})};
  }
  platform::SysResult<std::vector<Route>> routes() override {
    clock_.advance(step_);
    return std::vector<Route>{default_v4(2, 1)};
  }

 private:
  base::FakeClock& clock_;
  std::chrono::seconds step_;
};

TEST(NativeEgress, QueryFailuresAndTheDeadline) {
  platform::FakeNetworkInventory failing;
  failing.adapters_error = 5;
  base::FakeClock clock;
  EXPECT_EQ(find_native_egress(failing, clock).error().text, "读取物理网卡失败：5");
  failing.adapters_error.reset();
  failing.routes_error = 87;
  EXPECT_EQ(find_native_egress(failing, clock).error().text, "读取默认路由失败：87");

  SlowInventory slow(clock, std::chrono::seconds(5));
  EXPECT_EQ(find_native_egress(slow, clock).error().text, kAdapterQueryLimitText);
  SlowInventory quick(clock, std::chrono::seconds(3));
  EXPECT_EQ(find_native_egress(quick, clock)->name, "eth0");
}

// ---- the native object -------------------------------------------------------------------------

constexpr const char* kIdA = "0f8e2c1a-4b5d-4e6f-9a7b-1c2d3e4f5a6b";
constexpr const char* kIdB = "1a2b3c4d-5e6f-4a7b-8c9d-0e1f2a3b4c5d";

Node kvr(std::string name, std::string id) {
  return Node{std::move(name), "vexpath", "kvr.lanfan.example", 443, Json{{"kvr_node_id", std::move(id)}}};
}

struct Fixture {
  Json snapshot = Json{{"transport", "vexpath"},
                       {"version", 1},
                       {"nodes", Json::array({Json{{"node_id", kIdA}, {"name", "A"}}, Json{{"node_id", kIdB}, {"name", "B"}}})}};
  std::set<std::string> authorised{kIdA, kIdB};
  std::vector<std::pair<std::string, bool>> resolved;  // node id, may refresh
  std::function<void(op::NativeConnection&)> adjust = [](op::NativeConnection&) {};

  // The account of a native object: it grants `authorised`.
  struct Account final : VexpathNeighbours {
    explicit Account(Fixture& f) : fixture(f) {}
    base::Result<op::NativeConnection> resolve(std::string_view id, bool may_refresh) override {
      fixture.resolved.emplace_back(std::string(id), may_refresh);
      if (!fixture.authorised.contains(std::string(id))) return base::fail(std::string(op::kNativeLineUnauthorized));
      op::NativeConnection c;
      c.api_origin = "https://kvr.lanfan.example";
      c.control_proxy_url = "";
      c.subscription_token = "AbCdEfGh0123456789AbCdEfGh012345";
      c.node_id = std::string(id);
      c.device_name = "岚帆桌面端";
      c.doh_url = "https://dns.lanfan.example/dns-query";
      c.doh_bootstrap_ips = {"1.1.1.1"};
      c.bootstrap = fixture.snapshot;
      fixture.adjust(c);
      return c;
    }
    Fixture& fixture;
  } account{*this};

  // The stand-in kernel's installation, whose resources folder (where every check of the kernel
  // starts) and data directory can each be told to fail; the kernel checks are counted there.
  struct InstallPaths final : platform::Paths {
    explicit InstallPaths(const platform::Paths& installed) : inner(installed) {}
    base::Result<std::filesystem::path> data_dir() const override {
      if (data_dir_error) return base::fail(*data_dir_error);
      return inner.data_dir();
    }
    base::Result<std::filesystem::path> resources_dir() const override {
      ++kernel_checks;
      if (kernel_error) return base::fail(*kernel_error);
      return inner.resources_dir();
    }
    base::Result<std::filesystem::path> cache_dir() const override { return inner.cache_dir(); }
    base::Result<std::filesystem::path> temp_dir() const override { return inner.temp_dir(); }
    base::Result<std::filesystem::path> platform_state_dir() const override { return inner.platform_state_dir(); }
    base::Result<std::filesystem::path> runtime_dir() const override { return inner.runtime_dir(); }
    const platform::Paths& inner;
    std::optional<std::string> kernel_error;
    std::optional<std::string> data_dir_error;
    mutable std::atomic<int> kernel_checks{0};
  };

  // The machine's network: a Wi-Fi adapter with the default route, or a failure; queries counted.
  struct Network final : platform::NetworkInventory {
    platform::SysResult<std::vector<Adapter>> adapters() override {
      ++egress_queries;
      if (fail) return platform::sys_fail(5);
      return std::vector<Adapter>{adapter("Wi-Fi", 3, {v4("192.168.1.23")})};
    }
    platform::SysResult<std::vector<Route>> routes() override { return std::vector<Route>{default_v4(3, 25)}; }
    std::atomic<bool> fail{false};
    std::atomic<int> egress_queries{0};
  };

  engine::testing::Install install;
  InstallPaths paths{install.paths};
  Network network;
  VexpathEnv vexpath{account, paths, network};

  const VexpathEnv& env() {
    paths.kernel_error.reset();
    paths.data_dir_error.reset();
    network.fail = false;
    return vexpath;
  }
  std::string state_dir() const { return (*install.paths.data_dir() / "kvr").string(); }
  // What a failed adapter query answers.
  static std::string egress_failure() { return fmt::format(fmt::runtime(kAdapterQueryFailedText), 5); }
};

Json placeholder(std::string name, std::string id) {
  return Json{{"name", std::move(name)}, {"type", "vexpath"}, {"vexpath", Json{{"node_id", std::move(id)}}}};
}

Json automatic_config(const std::vector<Entry>& entries) {
  Subscription s;
  s.id = "1";
  s.url = subscription_refresh_address(op::kDefaultApiOrigin);
  s.entries = entries;
  AutomaticMembers members;
  auto built = build_connect_config({s}, s.url, "automatic", members);
  EXPECT_TRUE(built) << built.error().text;
  return Json::parse(built->config);
}

TEST(NativeObject, AutomaticSelectionDropsAnUnauthorisedLineAndFillsTheOther) {
  Fixture f;
  f.authorised = {kIdB};
  Json config = automatic_config({Entry{"a", kvr("KVR A", kIdA)}, Entry{"b", kvr("KVR B", kIdB)}});
  ASSERT_TRUE(build_vexpath_native_config(config, false, f.env()));
  ASSERT_EQ(config["proxies"].size(), 1u);
  EXPECT_EQ(config["proxies"][0]["name"], "b");
  EXPECT_EQ(config["proxy-groups"][0]["proxies"], Json({"b"}));
  const Json expected = Json::parse(R"({
    "api_origin": "https://kvr.lanfan.example", "registration_origin": "", "control_proxy_url": "",
    "subscription_token": "AbCdEfGh0123456789AbCdEfGh012345", "node_id": "1a2b3c4d-5e6f-4a7b-8c9d-0e1f2a3b4c5d",
    "device_name": "岚帆桌面端",
    "bootstrap": {"transport": "vexpath", "version": 1, "nodes": [{"node_id": "1a2b3c4d-5e6f-4a7b-8c9d-0e1f2a3b4c5d", "name": "B"}]},
    "state_dir": "", "native_interface": "Wi-Fi", "native_address": "192.168.1.23",
    "doh_url": "https://dns.lanfan.example/dns-query", "doh_bootstrap_ips": ["1.1.1.1"],
    "require_native_path": true, "connect_timeout_seconds": 15, "probe_timeout_seconds": 5,
    "max_connections": 256, "max_udp_flows": 64, "memory_limit_mib": 128, "schema_version": 1})");
  Json with_state = expected;
  with_state["state_dir"] = f.state_dir();
  EXPECT_EQ(config["proxies"][0]["vexpath"], with_state);
  // Connecting may fetch the snapshot again for a missing line.
  for (const auto& [id, may_refresh] : f.resolved) EXPECT_TRUE(may_refresh) << id;
}

TEST(NativeObject, TheChosenLineOrAStrictRunFailsOnTheFirstFailure) {
  Fixture f;
  f.authorised = {kIdB};
  Json chosen = Json::object();
  chosen["proxies"] = Json::array({placeholder("KVR A", kIdA), placeholder("b", kIdB)});
  chosen["proxy-groups"] = Json::array({Json{{"name", "CORVANE"}, {"type", "select"}, {"proxies", Json::array({"KVR A", "b"})}}});
  EXPECT_EQ(build_vexpath_native_config(chosen, false, f.env()).error().text, op::kNativeLineUnauthorized);

  Json automatic = automatic_config({Entry{"a", kvr("KVR A", kIdA)}, Entry{"b", kvr("KVR B", kIdB)}});
  f.resolved.clear();
  EXPECT_EQ(build_vexpath_native_config(automatic, true, f.env()).error().text, op::kNativeLineUnauthorized);
  ASSERT_FALSE(f.resolved.empty());
  EXPECT_FALSE(f.resolved[0].second);  // a strict run never refreshes

  f.authorised = {};
  Json emptied = automatic_config({Entry{"a", kvr("KVR A", kIdA)}, Entry{"b", kvr("KVR B", kIdB)}});
  EXPECT_EQ(build_vexpath_native_config(emptied, false, f.env()).error().text, kNoLinesLeftText);

  // A configuration without native lines is left as it is.
  Json plain = Json::object();
  plain["proxies"] = Json::array({Json{{"name", "a"}, {"type", "http"}, {"server", "127.0.0.1"}, {"port", 1}}});
  plain["proxy-groups"] = Json::array({Json{{"name", "CORVANE"}, {"type", "select"}, {"proxies", Json::array({"a"})}}});
  Json copy = plain;
  ASSERT_TRUE(build_vexpath_native_config(copy, true, f.env()));
  EXPECT_EQ(copy, plain);
}

// The installation and the egress are the machine's, not the line's: one walk asks for each once,
// and what it was told (an interface, or a failure) holds for every line of the walk.
TEST(NativeObject, AWalkAsksForTheInstallationAndTheEgressOnce) {
  Fixture f;
  Json config = automatic_config({Entry{"a", kvr("KVR A", kIdA)}, Entry{"b", kvr("KVR B", kIdB)}});
  ASSERT_TRUE(build_vexpath_native_config(config, false, f.env()));
  ASSERT_EQ(config["proxies"].size(), 2u);
  for (const auto& proxy : config["proxies"]) EXPECT_EQ(proxy["vexpath"]["native_interface"], "Wi-Fi");
  EXPECT_EQ(f.paths.kernel_checks.load(), 1);
  EXPECT_EQ(f.network.egress_queries.load(), 1);

  // A second walk asks again: nothing is kept from one configuration to the next.
  Json next = automatic_config({Entry{"a", kvr("KVR A", kIdA)}, Entry{"b", kvr("KVR B", kIdB)}});
  f.network.fail = true;
  EXPECT_EQ(build_vexpath_native_config(next, false, f.vexpath).error().text, kNoLinesLeftText);
  EXPECT_EQ(f.paths.kernel_checks.load(), 2);
  EXPECT_EQ(f.network.egress_queries.load(), 2);

  // The chosen line fails with the installation's text, asked once for both lines.
  Json chosen = Json::object();
  chosen["proxies"] = Json::array({placeholder("KVR A", kIdA), placeholder("b", kIdB)});
  chosen["proxy-groups"] = Json::array({Json{{"name", "CORVANE"}, {"type", "select"}, {"proxies", Json::array({"b", "KVR A"})}}});
  f.env();
  f.paths.kernel_error = "内核文件缺失";
  EXPECT_EQ(build_vexpath_native_config(chosen, false, f.vexpath).error().text, "内核文件缺失");
  EXPECT_EQ(f.paths.kernel_checks.load(), 3);
}

TEST(NativeObject, EachCheckAnswersItsText) {
  const struct {
    const char* what;
    std::function<void(op::NativeConnection&)> adjust;
    std::function<void(Fixture&)> setup;
    std::string text;
  } cases[] = {
      {"an origin with a path", [](auto& c) { c.api_origin = "https://kvr.lanfan.example/api"; }, {}, std::string(kNativeOriginInvalidText)},
      {"a plain http origin", [](auto& c) { c.api_origin = "http://kvr.lanfan.example"; }, {}, std::string(kNativeOriginInvalidText)},
      {"an origin with a query", [](auto& c) { c.api_origin = "https://kvr.lanfan.example/?a=1"; }, {}, std::string(kNativeOriginInvalidText)},
      {"a registration origin with credentials", [](auto& c) { c.registration_origin = "https://u:p@kvr.lanfan.example"; }, {},
       std::string(kNativeOriginInvalidText)},
      {"an origin over 4096 bytes", [](auto& c) { c.api_origin = "https://" + std::string(4090, 'a') + ".example"; }, {},
       std::string(kNativeOriginInvalidText)},
      {"a short token", [](auto& c) { c.subscription_token = "short"; }, {}, std::string(kNativeTokenInvalidText)},
      {"a token with a dash", [](auto& c) { c.subscription_token = "AbCdEfGh0123456789AbCdEfGh01234-"; }, {},
       std::string(kNativeTokenInvalidText)},
      {"a node id that is no UUID", [](auto& c) { c.node_id = "node-1"; }, {}, std::string(kNativeNodeIdInvalidText)},
      {"an empty device name", [](auto& c) { c.device_name = ""; }, {}, std::string(kNativeDeviceNameInvalidText)},
      {"a device name of 101 characters", [](auto& c) { c.device_name = std::string(101, 'd'); }, {},
       std::string(kNativeDeviceNameInvalidText)},
      {"a device name with a line break", [](auto& c) { c.device_name = "a\nb"; }, {}, std::string(kNativeDeviceNameInvalidText)},
      {"a refused DoH address", [](auto& c) { c.doh_url = "http://dns.example"; }, {},
       settings::validate_doh_url("http://dns.example").error().text},
      {"no snapshot", [](auto& c) { c.bootstrap.reset(); }, {}, std::string(kNativeSnapshotMissingText)},
      {"a snapshot without nodes", [](auto& c) { c.bootstrap = Json{{"nodes", "x"}}; }, {}, std::string(kNativeSnapshotInvalidText)},
      {"the line twice in different case", {},
       [](Fixture& f) { f.snapshot["nodes"].push_back(Json{{"node_id", "0F8E2C1A-4B5D-4E6F-9A7B-1C2D3E4F5A6B"}}); },
       std::string(kNativeLineNotInSnapshotText)},
      {"the line missing from the snapshot", {}, [](Fixture& f) { f.snapshot["nodes"].erase(0); },
       std::string(kNativeLineNotInSnapshotText)},
  };
  for (const auto& c : cases) {
    Fixture f;
    if (c.adjust) f.adjust = c.adjust;
    if (c.setup) c.setup(f);
    Json proxy = {{"name", "n"}, {"type", "vexpath"}, {"vexpath", {{"node_id", kIdA}}}};
    auto prepared = prepare_vexpath_proxy(proxy, false, f.env());
    ASSERT_FALSE(prepared) << c.what;
    EXPECT_EQ(prepared.error().text, c.text) << c.what;
  }
  Fixture f;
  // The snapshot's node id matches in any case; the line keeps only its own node.
  f.snapshot["nodes"][0]["node_id"] = "0F8E2C1A-4B5D-4E6F-9A7B-1C2D3E4F5A6B";
  Json proxy = {{"name", "n"}, {"type", "vexpath"}, {"vexpath", {{"node_id", kIdA}}}};
  ASSERT_TRUE(prepare_vexpath_proxy(proxy, false, f.env()));
  EXPECT_EQ(proxy["vexpath"]["bootstrap"]["nodes"].size(), 1u);
  Json no_id = {{"name", "n"}, {"type", "vexpath"}, {"vexpath", {{"node_id", 7}}}};
  EXPECT_EQ(prepare_vexpath_proxy(no_id, false, f.env()).error().text, kVexpathIdInvalidText);

  f.env();
  f.network.fail = true;
  EXPECT_EQ(prepare_vexpath_proxy(proxy, false, f.vexpath).error().text, Fixture::egress_failure());
  f.env();
  f.paths.kernel_error = "内核文件缺失";
  Json again = {{"name", "n"}, {"type", "vexpath"}, {"vexpath", {{"node_id", kIdA}}}};
  EXPECT_EQ(prepare_vexpath_proxy(again, false, f.vexpath).error().text, "内核文件缺失");

  // The kernel's own check reads the data directory too; a connection checks the kernel with its
  // start, so a data directory lost after that check is the native object's own failure.
  f.env();
  f.paths.data_dir_error = "no home";
  Json chosen = Json::object();
  chosen["proxies"] = Json::array({placeholder("KVR A", kIdA)});
  chosen["proxy-groups"] = Json::array({Json{{"name", "CORVANE"}, {"type", "select"}, {"proxies", Json::array({"KVR A"})}}});
  VexpathLineEntries entries(f.vexpath);
  EXPECT_EQ(entries.fill(chosen, [] { return base::Status{}; }).error().text, kStateDirUnavailableText);
}

}  // namespace
}  // namespace lines
