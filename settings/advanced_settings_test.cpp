#include "settings/advanced_settings.h"

#include <functional>

#include <gtest/gtest.h>

#include "settings/constants.h"

namespace settings {
namespace {

Settings read_ok(const char* text) {
  auto s = read_settings(Json::parse(text));
  EXPECT_TRUE(s.has_value()) << text << ": " << (s ? "" : s.error().text);
  return s.value_or(Settings{});
}

std::string validation_text(const Settings& s) {
  auto status = validate_advanced_settings(s);
  return status ? std::string("ok") : status.error().text;
}

Rule rule(std::string kind, std::string value, std::string action = "proxy") {
  return Rule{std::move(kind), std::move(value), std::move(action)};
}

Tunnel tunnel(std::uint16_t port, std::string target = "example.com", std::uint16_t target_port = 443,
              std::string network = "tcp", std::string action = "proxy") {
  return Tunnel{std::move(network), port, std::move(target), target_port, std::move(action)};
}

TEST(ReadSettings, EmptyObjectIsTheValidDefaultDocument) {
  Settings s = read_ok("{}");
  EXPECT_EQ(s.route_mode, "rule");
  EXPECT_EQ(s.stack, "mips");
  EXPECT_EQ(s.mtu, 9000);
  EXPECT_EQ(s.ipv6, "auto");
  EXPECT_EQ(s.dns_mode, "auto");
  EXPECT_TRUE(s.dns_servers.empty());
  EXPECT_TRUE(s.rules.empty());
  EXPECT_FALSE(s.allow_lan);
  EXPECT_EQ(s.lan_username, "");
  EXPECT_EQ(s.lan_password, "");
  EXPECT_TRUE(s.tunnels.empty());
  EXPECT_EQ(validation_text(s), "ok");
}

TEST(ReadSettings, RefusesWrongTypesUnknownKeysAndIncompleteRecords) {
  struct Case {
    const char* text;
    const char* reason;
  };
  const Case cases[] = {
      {R"({"mtu": 70000})", "invalid value: integer `70000`, expected u16"},
      {R"({"mtu": -1})", "invalid value: integer `-1`, expected u16"},
      {R"({"mtu": 1500.0})", "invalid type: floating point `1500.0`, expected u16"},
      {R"({"mtu": "1500"})", "invalid type: string \"1500\", expected u16"},
      {R"({"mtu": null})", "invalid type: null, expected u16"},
      {R"({"allowLan": "true"})", "invalid type: string \"true\", expected a boolean"},
      {R"({"dnsServers": {}})", "invalid type: map, expected a sequence"},
      {R"({"extra": 1})", "unknown field `extra`"},
      {R"({"closeOldConnections": true})", "unknown field `closeOldConnections`"},
      {R"({"rules": [{"kind": "domain", "value": "a.com"}]})", "missing field `action`"},
      {R"({"rules": [{"kind": "domain", "value": "a.com", "action": "proxy", "x": 1}]})", "unknown field `x`"},
      {R"({"tunnels": [{"network": "tcp", "port": 2000, "target": "a", "targetPort": 70000, "action": "proxy"}]})",
       "invalid value: integer `70000`, expected u16"},
      {R"([])", "invalid type: sequence, expected struct Settings"},
  };
  for (const auto& c : cases) {
    auto s = read_settings(Json::parse(c.text));
    ASSERT_FALSE(s.has_value()) << c.text;
    EXPECT_NE(s.error().text.find(c.reason), std::string::npos) << c.text << " -> " << s.error().text;
  }
}

TEST(WriteSettings, KeysInDeclaredOrderCompactAndPretty) {
  Settings s;
  s.rules = {rule("suffix", "a.com", "direct")};
  s.tunnels = {tunnel(2000, "::1", 53, "both", "direct")};
  s.lan_password = "secret-password";
  EXPECT_EQ(write_advanced_settings_json(s),
            R"({"routeMode":"rule","stack":"mips","mtu":9000,"ipv6":"auto","dnsMode":"auto","dnsServers":[],)"
            R"("rules":[{"kind":"suffix","value":"a.com","action":"direct"}],"allowLan":false,"lanUsername":"",)"
            R"("lanPassword":"secret-password","tunnels":[{"network":"both","port":2000,"target":"::1",)"
            R"("targetPort":53,"action":"direct"}]})");
  std::string pretty = write_advanced_settings_file(s);
  EXPECT_EQ(pretty.substr(0, 27), "{\n  \"routeMode\": \"rule\",\n  ");
  // Both forms read back to the same document.
  EXPECT_EQ(read_settings(Json::parse(pretty)).value(), s);
}

// Each case breaks one or more steps; the first failing step's message is the answer.
TEST(ValidateSettings, StepsInOrder) {
  struct Case {
    const char* name;
    std::function<void(Settings&)> change;
    std::string_view want;
  };
  const Case cases[] = {
      {"route mode", [](Settings& s) { s.route_mode = "auto"; }, kRouteModeInvalidText},
      {"stack before mtu", [](Settings& s) { s.stack = "lwip"; s.mtu = 100; }, kStackInvalidText},
      {"mtu 1279", [](Settings& s) { s.mtu = 1279; }, kMtuInvalidText},
      {"mtu 9001", [](Settings& s) { s.mtu = 9001; }, kMtuInvalidText},
      {"mtu 1280", [](Settings& s) { s.mtu = 1280; }, "ok"},
      {"mtu before ipv6", [](Settings& s) { s.mtu = 0; s.ipv6 = "x"; }, kMtuInvalidText},
      {"ipv6", [](Settings& s) { s.ipv6 = "yes"; }, kIpv6OrDnsModeInvalidText},
      {"dns mode", [](Settings& s) { s.dns_mode = "doh"; }, kIpv6OrDnsModeInvalidText},
      {"five servers", [](Settings& s) { s.dns_servers.assign(5, "1.1.1.1"); }, kTooManyDnsServersText},
      {"long server", [](Settings& s) { s.dns_servers = {std::string(501, 'a')}; }, kTooManyDnsServersText},
      {"custom without servers", [](Settings& s) { s.dns_mode = "custom"; }, kDnsServerRequiredText},
      {"server checked in auto mode", [](Settings& s) { s.dns_servers = {"1.1.1.1 "}; }, kDnsServerFormText},
      {"server before counts", [](Settings& s) { s.dns_servers = {"bad"}; s.rules.resize(1001); },
       kDnsServerFormText},
      {"1001 rules before rule content", [](Settings& s) { s.rules.assign(1001, rule("x", "", "x")); },
       kTooManyRulesText},
      {"21 tunnels", [](Settings& s) { s.tunnels.assign(21, tunnel(2000)); }, kTooManyRulesText},
      {"rule action before kind", [](Settings& s) { s.rules = {rule("bogus", "a", "drop")}; },
       kRuleActionInvalidText},
      {"rule kind", [](Settings& s) { s.rules = {rule("regex", "a")}; }, kRuleKindInvalidText},
      {"rules before lan", [](Settings& s) { s.rules = {rule("domain", "*.a.com")}; s.lan_username = ":"; },
       kRuleDomainInvalidText},
      {"lan user colon with lan off", [](Settings& s) { s.lan_username = "a:b"; }, kLanCredentialsInvalidText},
      {"lan user 65 bytes", [](Settings& s) { s.lan_username = std::string(65, 'u'); }, kLanCredentialsInvalidText},
      {"lan password 129 bytes", [](Settings& s) { s.lan_password = std::string(129, 'p'); },
       kLanCredentialsInvalidText},
      {"lan password line feed", [](Settings& s) { s.lan_password = "pass\nword"; }, kLanCredentialsInvalidText},
      {"lan on with blank user", [](Settings& s) { s.allow_lan = true; s.lan_username = " \t"; s.lan_password = "12345678"; },
       kLanCredentialsRequiredText},
      {"lan on with 7-byte password", [](Settings& s) { s.allow_lan = true; s.lan_username = "a"; s.lan_password = "1234567"; },
       kLanCredentialsRequiredText},
      {"lan on with 8-byte password", [](Settings& s) { s.allow_lan = true; s.lan_username = "a"; s.lan_password = "12345678"; },
       "ok"},
      {"lan before tunnels", [](Settings& s) { s.allow_lan = true; s.tunnels = {tunnel(80)}; },
       kLanCredentialsRequiredText},
      {"1000 rules and 20 tunnels", [](Settings& s) {
         s.rules.assign(1000, rule("keyword", "k"));
         for (std::uint16_t p = 0; p < 20; ++p) s.tunnels.push_back(tunnel(static_cast<std::uint16_t>(3000 + p)));
       }, "ok"},
  };
  for (const auto& c : cases) {
    Settings s;
    c.change(s);
    EXPECT_EQ(validation_text(s), c.want) << c.name;
  }
}

TEST(ValidateSettings, RuleValues) {
  struct Case {
    Rule rule;
    std::string_view want;
  };
  const Case cases[] = {
      {rule("cidr", "10.0.0.0/8"), "ok"},
      {rule("cidr", "10.0.0.1/32"), "ok"},  // bits beyond the prefix are allowed
      {rule("cidr", "10.0.0.0/+8"), "ok"},
      {rule("cidr", "10.0.0.0/008"), "ok"},
      {rule("cidr", "10.0.0.0/33"), kCidrPrefixInvalidText},
      {rule("cidr", "10.0.0.0/-1"), kCidrPrefixInvalidText},
      {rule("cidr", "10.0.0.0/"), kCidrPrefixInvalidText},
      {rule("cidr", "10.0.0.0/+"), kCidrPrefixInvalidText},
      {rule("cidr", "10.0.0.0/ 8"), kCidrPrefixInvalidText},
      {rule("cidr", "2001:db8::/128"), "ok"},
      {rule("cidr", "2001:db8::/129"), kCidrPrefixInvalidText},
      {rule("cidr", "::ffff:1.2.3.4/256"), kCidrPrefixInvalidText},
      {rule("cidr", "10.0.0.0"), kCidrFormatText},
      {rule("cidr", "10.0.0/8"), kIpAddressInvalidText},
      {rule("cidr", "010.0.0.1/8"), kIpAddressInvalidText},
      {rule("cidr", "[::1]/8"), kIpAddressInvalidText},
      {rule("cidr", "10.0.0.0/8/8"), kCidrPrefixInvalidText},
      {rule("keyword", "google"), "ok"},
      {rule("keyword", "谷歌 search"), "ok"},
      {rule("keyword", ""), kKeywordInvalidText},
      {rule("keyword", "a,b"), kKeywordInvalidText},
      {rule("keyword", "a\rb"), kKeywordInvalidText},
      {rule("keyword", std::string(253, 'k')), "ok"},
      {rule("keyword", std::string(254, 'k')), kKeywordInvalidText},
      {rule("domain", "example.com"), "ok"},
      {rule("suffix", "1.2.3.4"), "ok"},
      {rule("domain", "xn--fiqs8s.cn"), "ok"},
      {rule("domain", "*.example.com"), kRuleDomainInvalidText},
      {rule("domain", "example.com."), kRuleDomainInvalidText},
      {rule("suffix", ".example.com"), kRuleDomainInvalidText},
      {rule("domain", "a..com"), kRuleDomainInvalidText},
      {rule("domain", "https://example.com"), kRuleDomainInvalidText},
      {rule("domain", "-a.com"), kRuleDomainInvalidText},
      {rule("domain", "a-.com"), kRuleDomainInvalidText},
      {rule("domain", "a_b.com"), kRuleDomainInvalidText},
      {rule("domain", "例子.com"), kRuleDomainInvalidText},
      {rule("domain", std::string(63, 'a') + ".com"), "ok"},
      {rule("domain", std::string(64, 'a') + ".com"), kRuleDomainInvalidText},
      {rule("domain", std::string(63, 'a') + "." + std::string(63, 'b') + "." + std::string(63, 'c') + "." +
                          std::string(61, 'd')), "ok"},  // 253 bytes
      {rule("domain", std::string(63, 'a') + "." + std::string(63, 'b') + "." + std::string(63, 'c') + "." +
                          std::string(62, 'd')), kRuleDomainInvalidText},
      {rule("domain", "a.com", "reject"), "ok"},
      {rule("domain", "a.com", "Proxy"), kRuleActionInvalidText},
  };
  for (const auto& c : cases) {
    Settings s;
    s.rules = {c.rule};
    EXPECT_EQ(validation_text(s), c.want) << c.rule.kind << " " << c.rule.value << " " << c.rule.action;
  }
}

TEST(ValidateSettings, Tunnels) {
  struct Case {
    const char* name;
    std::vector<Tunnel> tunnels;
    bool ok;
  };
  const Case cases[] = {
      {"plain", {tunnel(1024)}, true},
      {"ipv6 target both", {tunnel(5353, "2001:db8::1", 53, "both", "direct")}, true},
      {"ipv4 target udp", {tunnel(65535, "10.0.0.1", 1, "udp")}, true},
      {"port 1023", {tunnel(1023)}, false},
      {"port 18888", {tunnel(18888)}, false},
      {"port 18889", {tunnel(18889)}, false},
      {"port 17890", {tunnel(17890)}, false},
      {"target port 0", {tunnel(2000, "a.com", 0)}, false},
      {"target with port", {tunnel(2000, "a.com:80")}, false},
      {"target url", {tunnel(2000, "http://a.com")}, false},
      {"bracketed target", {tunnel(2000, "[::1]")}, false},
      {"network sctp", {tunnel(2000, "a.com", 443, "sctp")}, false},
      {"reject action", {tunnel(2000, "a.com", 443, "tcp", "reject")}, false},
      {"same port twice", {tunnel(2000), tunnel(2000, "b.com", 80, "udp")}, false},
      {"different ports", {tunnel(2000), tunnel(2001)}, true},
  };
  for (const auto& c : cases) {
    Settings s;
    s.tunnels = c.tunnels;
    EXPECT_EQ(validation_text(s), c.ok ? std::string_view("ok") : kTunnelInvalidText) << c.name;
  }
}

TEST(ValidateDnsServer, AddressesAndHttpsUrls) {
  struct Case {
    const char* text;
    std::string want;  // the server object, or the message
  };
  const Case cases[] = {
      {"1.1.1.1", R"({"server":"1.1.1.1","server_port":53,"type":"udp"})"},
      {"2001:0db8:0000::0001", R"({"server":"2001:db8::1","server_port":53,"type":"udp"})"},
      {"https://dns.example/dns-query", R"({"path":"/dns-query","server":"dns.example","server_port":443,"type":"https"})"},
      {"https://dns.example:8443", R"({"path":"/","server":"dns.example","server_port":8443,"type":"https"})"},
      {"https://[2001:db8::1]/q", R"({"path":"/q","server":"2001:db8::1","server_port":443,"type":"https"})"},
      {"https://DNS.Example:443/x", R"({"path":"/x","server":"dns.example","server_port":443,"type":"https"})"},
      {"1.1.1.1 ", std::string(kDnsServerFormText)},
      {"dns.example", std::string(kDnsServerFormText)},
      {"", std::string(kDnsServerFormText)},
      {"http://dns.example/dns-query", std::string(kDnsServerUrlText)},
      {"tls://1.1.1.1", std::string(kDnsServerUrlText)},
      {"https://user@dns.example/", std::string(kDnsServerUrlText)},
      {"https://user:pw@dns.example/", std::string(kDnsServerUrlText)},
      {"https://dns.example/?dns=x", std::string(kDnsServerUrlText)},
      {"https://dns.example/#x", std::string(kDnsServerUrlText)},
      {"https://a_b.example/", std::string(kDnsHostInvalidText)},
  };
  for (const auto& c : cases) {
    auto server = validate_dns_server(c.text);
    std::string got = server ? dns_server_value(*server).dump() : server.error().text;
    EXPECT_EQ(got, c.want) << c.text;
  }
}

TEST(ValidateDohUrl, EmptyHttpsOnlyAndTrimmed) {
  struct Case {
    std::string text;
    std::string_view want;
  };
  const Case cases[] = {
      {"", "ok"},
      {"https://dns.example/dns-query", "ok"},
      {" https://dns.example/dns-query", kDohInvalidText},
      {"https://dns.example/dns-query\n", kDohInvalidText},
      {"https://dns.example/" + std::string(481, 'p'), kDohInvalidText},
      {"https://dns.example/" + std::string(480, 'p'), "ok"},
      {"1.1.1.1", kDohNotHttpsText},
      {"https://dns.example:0/", kDohNotHttpsText},
      {"http://dns.example/", kDnsServerUrlText},
      {"not a url", kDnsServerFormText},
  };
  for (const auto& c : cases) {
    auto status = validate_doh_url(c.text);
    EXPECT_EQ(status ? std::string("ok") : status.error().text, c.want) << c.text;
  }
}

}  // namespace
}  // namespace settings
