#include "settings/overlay.h"

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>

#include <gtest/gtest.h>

#include "storage/atomic_file.h"
#include "platform/fakes/temp_dir.h"
#include "settings/constants.h"
#include "settings/testing/standin_kernel_env.h"

namespace settings {
namespace {

namespace fs = std::filesystem;
// Holds the input configurations as well as the expected outputs, and an update run writes into
// it.
const fs::path kDir = fs::path(CORVANE_SETTINGS_TESTDATA) / "overlay";

// Binary mode keeps the bytes as stored for the golden comparison. A file that cannot be opened
// gives an empty string, so a missing golden file shows up as a mismatch.
std::string read_file(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

Json parse_json(const std::string& text) { return base::json::parse(text).value(); }

// A line's configuration as the lines subsystem builds it (the placeholder line).
std::string line_config() { return read_file(kDir / "input.json"); }

// The same with a DNS part of its own, as an operator's rules might bring.
std::string line_config_with_dns() { return read_file(kDir / "input_with_dns.json"); }

// Goes through `read_settings`, so the literals use the stored key names such as `routeMode`, and
// a case spells out just the fields it cares about.
Settings settings_from(const char* text) { return read_settings(Json::parse(text)).value(); }

// `name` is also the golden file's stem: `defaults` is compared with `defaults.json`. `with_dns`
// picks which of the two input configurations is used.
struct GoldenCase {
  const char* name;
  bool with_dns;
  const char* settings;
  const char* doh;
};

// Both golden tests walk this table, so a new or renamed entry needs its file before either can
// pass. The LAN password contains a colon on purpose to cover: user `a` with `p@ss:w0rd` is joined
// as `a:p@ss:w0rd`, with no escaping.
const GoldenCase kGoldenCases[] = {
    {"defaults", false, "{}", ""},
    {"global_lan_system_dns", false,
     R"({"routeMode":"global","ipv6":"off","dnsMode":"system","allowLan":true,"lanUsername":"a","lanPassword":"p@ss:w0rd"})", ""},
    {"custom_dns_rules_tunnels", false,
     R"({"routeMode":"direct","ipv6":"on","dnsMode":"custom","dnsServers":["9.9.9.9","https://dns.example/dns-query"],
         "rules":[{"kind":"domain","value":"a.example","action":"proxy"},
                  {"kind":"suffix","value":"b.example","action":"direct"},
                  {"kind":"keyword","value":"ads","action":"reject"},
                  {"kind":"cidr","value":"10.0.0.0/8","action":"direct"},
                  {"kind":"cidr","value":"2001:db8::/32","action":"reject"}],
         "tunnels":[{"network":"tcp","port":2000,"target":"db.example","targetPort":5432,"action":"proxy"},
                    {"network":"both","port":5353,"target":"2001:db8::53","targetPort":53,"action":"direct"}]})", ""},
    {"policy_doh_overrides_custom", false,
     R"({"dnsMode":"custom","dnsServers":["9.9.9.9"]})", "https://doh.operator.example/dns-query"},
    {"existing_dns_kept", true, "{}", ""},
    {"existing_dns_replaced_by_system", true, R"({"dnsMode":"system"})", ""},
};

// The golden files are the whole contract of the overlay's output; set CORVANE_UPDATE_GOLDEN=1 to
// rewrite them after an intended change, and read the difference before checking it in.
TEST(OverlayGolden, EachCaseMatchesItsCheckedInConfiguration) {
  // Presence is what counts, so setting the variable to `0` also rewrites the files.
  const bool update = std::getenv("CORVANE_UPDATE_GOLDEN") != nullptr;
  for (const auto& c : kGoldenCases) {
    SCOPED_TRACE(c.name);
    auto out = apply_advanced_overlay(c.with_dns ? line_config_with_dns() : line_config(),
                                      settings_from(c.settings), c.doh);
    // Has to stop the test here, since `*out` is read below.
    ASSERT_TRUE(out.has_value()) << out.error().text;
    const fs::path expected = kDir / (std::string(c.name) + ".json");
    if (update) {
      // The newline is added here and again in the comparison; the two must stay the same or each
      // fresh file would fail at once.
      ASSERT_TRUE(storage::write_file_atomic(expected, *out + "\n", 0644));
    }
    // After an update this reads back the text just written, so it confirms the write and not the
    // content.
    EXPECT_EQ(*out + "\n", read_file(expected));
  }
}

TEST(OverlayGolden, TheKernelAcceptsEachConfiguration) {
  auto kernel = testing::standin_kernel();
  // A build without the kernel reports a skip, not a failure.
  if (!kernel) GTEST_SKIP() << "the stand-in kernel is not part of this build";
  platform::TempDir home;
  for (const auto& c : kGoldenCases) {
    SCOPED_TRACE(c.name);
    // Feeds the stored file, not fresh output, so what the kernel accepts is exactly what is
    // checked in. In an update run the golden test has to come first.
    auto status = testing::run_kernel_test(*kernel, home.path(), read_file(kDir / (std::string(c.name) + ".json")));
    EXPECT_TRUE(status.has_value()) << status.error().text;
  }
}

TEST(Overlay, GlobalModeAppendsTheGlobalGroupLast) {
  for (const char* mode : {"rule", "direct", "global"}) {
    Settings s;
    s.route_mode = mode;
    auto doc = parse_json(apply_advanced_overlay(line_config(), s, "").value());
    EXPECT_EQ(doc["mode"], mode);
    const auto& groups = doc["proxy-groups"];
    // The input has one group, so global mode gives 1 + 1 = 2 and the other modes leave 1. An
    // assertion, because `front()` and `back()` need a list that is not empty.
    ASSERT_EQ(groups.size(), s.route_mode == "global" ? 2u : 1u) << mode;
    EXPECT_EQ(groups.front()["name"], "CORVANE");
    if (s.route_mode == "global") {
      EXPECT_EQ(groups.back(), (Json{{"name", "GLOBAL"}, {"type", "select"}, {"proxies", {"CORVANE"}}}));
    }
  }
}

TEST(Overlay, LanSharingAndAuthentication) {
  Settings s;
  s.allow_lan = true;
  s.lan_username = "a";
  s.lan_password = "12345678";
  auto on = parse_json(apply_advanced_overlay(line_config(), s, "").value());
  EXPECT_EQ(on["allow-lan"], true);
  EXPECT_EQ(on["bind-address"], "0.0.0.0");
  EXPECT_EQ(on["authentication"], Json::array({"a:12345678"}));
  EXPECT_EQ(on["skip-auth-prefixes"], Json::array({"127.0.0.0/8", "::1/128"}));

  // Off: loopback only, the prefixes still written, an existing authentication left alone.
  Json config = parse_json(line_config());
  // Planted so that the sharing-off run can show the overlay leaves it untouched.
  config["authentication"] = {"old:credentials"};
  auto off = parse_json(apply_advanced_overlay(base::json::dump(config), Settings{}, "").value());
  EXPECT_EQ(off["allow-lan"], false);
  EXPECT_EQ(off["bind-address"], "127.0.0.1");
  EXPECT_EQ(off["skip-auth-prefixes"], Json::array({"127.0.0.0/8", "::1/128"}));
  EXPECT_EQ(off["authentication"], Json::array({"old:credentials"}));
}

TEST(Overlay, Ipv6AtTheTopAndInDns) {
  for (const char* mode : {"auto", "on", "off"}) {
    Settings s;
    s.ipv6 = mode;
    auto doc = parse_json(apply_advanced_overlay(line_config(), s, "").value());
    // `auto` counts as on; `off` alone disables IPv6.
    bool want = std::string_view(mode) != "off";
    EXPECT_EQ(doc["ipv6"], want) << mode;
    EXPECT_EQ(doc["dns"]["ipv6"], want) << mode;
  }
}

TEST(Overlay, NameserverChoice) {
  struct Case {
    const char* settings;
    const char* doh;
    Json nameserver;
  };
  // The last two rows give a DoH address together with a custom and a system choice, and the
  // address replaces both.
  const Case cases[] = {
      {"{}", "", Json::array({"https://1.1.1.1/dns-query", "https://8.8.8.8/dns-query"})},
      {R"({"dnsMode":"system"})", "", Json::array({"system"})},
      {R"({"dnsMode":"custom","dnsServers":["9.9.9.9","https://d.example/q"]})", "",
       Json::array({"9.9.9.9", "https://d.example/q"})},
      {R"({"dnsMode":"custom","dnsServers":["9.9.9.9"]})", "https://doh.example/dns-query",
       Json::array({"https://doh.example/dns-query"})},
      {R"({"dnsMode":"system"})", "https://doh.example/dns-query", Json::array({"https://doh.example/dns-query"})},
  };
  for (const auto& c : cases) {
    auto doc = parse_json(apply_advanced_overlay(line_config(), settings_from(c.settings), c.doh).value());
    EXPECT_EQ(doc["dns"]["nameserver"], c.nameserver) << c.settings << " " << c.doh;
    // The second list is the chosen servers followed by the bootstrap resolvers, so the default
    // row expects 2 + 3 = 5 entries. A DoH URL containing a resolver's IP is a different text and
    // does not count as present. A row naming a bare bootstrap resolver would need another
    // expectation, as that one would not be appended twice.
    Json proxy_servers = c.nameserver;
    for (const char* b : {"223.5.5.5", "119.29.29.29", "1.1.1.1"}) proxy_servers.push_back(b);
    EXPECT_EQ(doc["dns"]["proxy-server-nameserver"], proxy_servers) << c.settings;
  }
}

TEST(Overlay, ExistingDnsObjectIsCompletedOnlyInAutoModeWithoutDoh) {
  auto kept = parse_json(apply_advanced_overlay(line_config_with_dns(), Settings{}, "").value());
  auto input = parse_json(line_config_with_dns());
  // Compared with the parsed input instead of literals, so the fixture's values can change without
  // touching the test.
  EXPECT_EQ(kept["dns"]["nameserver"], input["dns"]["nameserver"]);
  EXPECT_EQ(kept["dns"]["enhanced-mode"], input["dns"]["enhanced-mode"]);
  // The overlay does not write `fallback` itself, which makes it a marker for a kept section. The
  // fixture has to contain it, since a key absent on both sides would compare equal as null.
  EXPECT_EQ(kept["dns"]["fallback"], input["dns"]["fallback"]);
  // `listen` and `enable` are overwritten even when the section is kept.
  EXPECT_EQ(kept["dns"]["listen"], "127.0.0.1:0");
  EXPECT_EQ(kept["dns"]["enable"], true);

  // A DoH address alone is enough to start from an empty section: `fallback` disappears, and the
  // defaults fill `enhanced-mode` and `default-nameserver`.
  auto replaced = parse_json(
      apply_advanced_overlay(line_config_with_dns(), Settings{}, "https://doh.example/dns-query").value());
  EXPECT_FALSE(replaced["dns"].contains("fallback"));
  EXPECT_EQ(replaced["dns"]["enhanced-mode"], "redir-host");
  EXPECT_EQ(replaced["dns"]["default-nameserver"], Json::array({"1.1.1.1", "8.8.8.8"}));
}

TEST(Overlay, RulesReplaceTheLinesOwnAndTunnelsAreWritten) {
  Json config = parse_json(line_config());
  // Old rules, a catch-all among them, make replacing distinguishable from appending.
  config["rules"] = {"DOMAIN,old.example,DIRECT", "MATCH,CORVANE"};
  Settings s = settings_from(
      R"({"rules":[{"kind":"cidr","value":"2001:db8::/32","action":"reject"},{"kind":"keyword","value":"k","action":"proxy"},
                   {"kind":"cidr","value":"10.0.0.0/8","action":"direct"}],
          "tunnels":[{"network":"both","port":5353,"target":"2001:db8::1","targetPort":53,"action":"proxy"},
                     {"network":"udp","port":5354,"target":"1.1.1.1","targetPort":53,"action":"direct"}]})");
  auto doc = parse_json(apply_advanced_overlay(base::json::dump(config), s, "").value());
  // Three rules plus the catch-all give four entries, in the order of the settings and not grouped
  // by kind. The two `cidr` rules differ just by the colon in their value.
  EXPECT_EQ(doc["rules"], Json::array({"IP-CIDR6,2001:db8::/32,REJECT", "DOMAIN-KEYWORD,k,CORVANE",
                                       "IP-CIDR,10.0.0.0/8,DIRECT", "MATCH,CORVANE"}));
  // `both` becomes two networks, and the IPv6 target gets its brackets.
  EXPECT_EQ(doc["tunnels"][0], (Json{{"network", {"tcp", "udp"}}, {"address", "127.0.0.1:5353"},
                                     {"target", "[2001:db8::1]:53"}, {"proxy", "CORVANE"}}));
  // A single network is still written as a list, and an IPv4 target stays bare.
  EXPECT_EQ(doc["tunnels"][1], (Json{{"network", {"udp"}}, {"address", "127.0.0.1:5354"},
                                     {"target", "1.1.1.1:53"}, {"proxy", "DIRECT"}}));

  // Empty settings still clear the old rules down to the catch-all, and `tunnels` is written as an
  // empty list instead of being left out.
  auto none = parse_json(apply_advanced_overlay(base::json::dump(config), Settings{}, "").value());
  EXPECT_EQ(none["rules"], Json::array({"MATCH,CORVANE"}));
  EXPECT_EQ(none["tunnels"], Json::array());
}

TEST(Overlay, Failures) {
  Settings global;
  global.route_mode = "global";
  Settings bad_mtu;
  bad_mtu.mtu = 100;
  struct Case {
    const char* name;
    std::string config;
    Settings settings;
    std::string doh;
    std::string want;  // a prefix of the message
  };
  // Rows with two faults fix the order of the checks: a bad MTU with a bad DoH address reports the
  // MTU, and a bad DoH address with text that is not JSON reports the address. Reordering the
  // checks in the overlay would change these messages.
  const Case cases[] = {
      {"invalid settings", line_config(), bad_mtu, "", std::string(kMtuInvalidText)},
      {"settings before doh", line_config(), bad_mtu, "http://x", std::string(kMtuInvalidText)},
      {"doh plain address", line_config(), Settings{}, "1.1.1.1", std::string(kDohNotHttpsText)},
      {"doh with blank", line_config(), Settings{}, "https://d.example/ ", std::string(kDohInvalidText)},
      {"doh before parse", "not json", Settings{}, "http://d.example/", std::string(kDnsServerUrlText)},
      {"not json", "{\"mode\":", Settings{}, "", ""},
      {"not an object", "[]", Settings{}, "", std::string(kConfigNotObjectText)},
      {"global without groups", "{\"rules\":[]}", global, "", std::string(kProxyGroupsMissingText)},
      {"global with groups not a list", "{\"proxy-groups\":{}}", global, "", std::string(kProxyGroupsMissingText)},
  };
  for (const auto& c : cases) {
    auto out = apply_advanced_overlay(c.config, c.settings, c.doh);
    ASSERT_FALSE(out.has_value()) << c.name;
    // For broken JSON the parser's wording is not pinned down; some text is enough.
    if (c.want.empty()) {
      EXPECT_FALSE(out.error().text.empty()) << c.name;
    } else {
      EXPECT_EQ(out.error().text, c.want) << c.name;
    }
  }
}

TEST(Overlay, PolicySuppliesTheDohAddressWhenLoaded) {
  // `answer` is set before each call, so one object plays the loaded policy and then the failing
  // one.
  struct Policy final : PolicySource {
    base::Result<ModePolicy> answer;
    base::Result<ModePolicy> current() override { return answer; }
  } policy;
  // A choice other than `auto` tells the outcomes apart: the DoH address when the policy answers,
  // `system` when it does not.
  Settings s = settings_from(R"({"dnsMode":"system"})");
  policy.answer = ModePolicy{"https://doh.example/dns-query", "rule", true};
  auto with = parse_json(apply_advanced_overlay_with_policy(line_config(), s, policy).value());
  EXPECT_EQ(with["dns"]["nameserver"], Json::array({"https://doh.example/dns-query"}));
  // The overlay is still expected to succeed, which shows the policy's error is not passed on.
  policy.answer = base::fail(std::string(kPolicyNotLoadedText));
  auto without = parse_json(apply_advanced_overlay_with_policy(line_config(), s, policy).value());
  EXPECT_EQ(without["dns"]["nameserver"], Json::array({"system"}));
}

TEST(AddDefaultBootstrapDns, AppendsWhatIsMissingInOrder) {
  struct Case {
    Json in;
    Json out;
  };
  // An empty array, a null and a bare string all start from nothing and give the three resolvers.
  // A resolver already present keeps its position: `x` plus one resolver gains the two others, 2 +
  // 2 = 4. In the last row the number spoils the list, so `x` is lost with it.
  const Case cases[] = {
      {Json::array(), Json::array({"223.5.5.5", "119.29.29.29", "1.1.1.1"})},
      {Json(), Json::array({"223.5.5.5", "119.29.29.29", "1.1.1.1"})},
      {Json("1.1.1.1"), Json::array({"223.5.5.5", "119.29.29.29", "1.1.1.1"})},
      {Json::array({"1.1.1.1"}), Json::array({"1.1.1.1", "223.5.5.5", "119.29.29.29"})},
      {Json::array({"x", "119.29.29.29"}), Json::array({"x", "119.29.29.29", "223.5.5.5", "1.1.1.1"})},
      {Json::array({1, "x"}), Json::array({"223.5.5.5", "119.29.29.29", "1.1.1.1"})},
  };
  for (const auto& c : cases) EXPECT_EQ(add_default_bootstrap_dns(c.in), c.out) << c.in.dump();
}

TEST(RuleActionTarget, Table) {
  EXPECT_EQ(rule_action_target("direct"), "DIRECT");
  EXPECT_EQ(rule_action_target("reject"), "REJECT");
  EXPECT_EQ(rule_action_target("proxy"), "CORVANE");
  // An unknown action falls to the client's group and is not an error.
  EXPECT_EQ(rule_action_target("anything"), "CORVANE");
}

}  // namespace
}  // namespace settings
