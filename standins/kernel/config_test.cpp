#include <gtest/gtest.h>

#include "standins/kernel/config.h"
#include "standins/kernel/delay.h"
#include "standins/kernel/rules.h"

namespace pelk {
namespace {

// The shape of configuration the client writes for one line, with the extras it adds later.
const char* kClientConfig = R"({
  "allow-lan": false, "bind-address": "127.0.0.1", "mixed-port": 18888, "mode": "rule",
  "log-level": "info", "unified-delay": true, "ipv6": true,
  "external-controller": "127.0.0.1:9090", "secret": "abc", "external-ui": "",
  "skip-auth-prefixes": ["127.0.0.0/8", "::1/128"],
  "proxies": [
    {"name": "line-a", "type": "http", "server": "127.0.0.1", "port": 8080},
    {"name": "line-b", "type": "vmess", "server": "b.example", "port": 443, "uuid": "u", "alterId": 0, "cipher": "auto"},
    {"name": "ts", "type": "tailscale"}
  ],
  "proxy-groups": [{"name": "CORVANE", "type": "select", "proxies": ["line-a", "line-b"]}],
  "rule-providers": {
    "corvane-local-domains": {"type": "inline", "behavior": "domain", "payload": ["+.home.example", "exact.example"]},
    "corvane-local-ips": {"type": "inline", "behavior": "ipcidr", "payload": ["10.0.0.0/8", "fd00::/8"]}
  },
  "rules": ["AND,((NETWORK,UDP),(DST-PORT,443)),REJECT",
            "DOMAIN-SUFFIX,ads.example,REJECT",
            "RULE-SET,corvane-local-domains,DIRECT",
            "RULE-SET,corvane-local-ips,DIRECT,no-resolve",
            "GEOIP,LAN,DIRECT,no-resolve",
            "MATCH,CORVANE"],
  "dns": {"enable": true, "listen": "127.0.0.1:0", "enhanced-mode": "fake-ip", "fake-ip-range": "198.18.0.1/16",
          "nameserver": ["https://1.1.1.1/dns-query"], "nameserver-policy": {"rule-set:corvane-local-domains": ["system"]}},
  "profile": {"store-fake-ip": true},
  "tun": {"enable": false, "stack": "gvisor", "mtu": 1500, "auto-route": true, "dns-hijack": ["any:53", "tcp://any:53"]},
  "tunnels": [{"network": ["tcp", "udp"], "address": "127.0.0.1:5353", "target": "[2001:db8::1]:53", "proxy": "DIRECT"}]
})";

TEST(Config, AcceptsTheClientsDocument) {
  auto c = parse_config(kClientConfig);
  ASSERT_TRUE(c) << c.error().text;
  EXPECT_EQ(c->mixed_port, 18888);
  EXPECT_EQ(c->inbound_host(), "127.0.0.1");
  EXPECT_EQ(c->proxies.size(), 3u);
  ASSERT_EQ(c->groups.size(), 1u);
  EXPECT_EQ(c->groups[0].members, (std::vector<std::string>{"line-a", "line-b"}));
  EXPECT_EQ(c->rules.size(), 6u);
  ASSERT_EQ(c->tunnels.size(), 1u);
  EXPECT_EQ(c->tunnels[0].target_host, "2001:db8::1");
  EXPECT_TRUE(c->tunnels[0].tcp && c->tunnels[0].udp);
}

TEST(Config, ReadsYamlWithItsScalarTypes) {
  auto c = parse_config(R"(
mixed-port: 7890
allow-lan: true
bind-address: "*"
authentication: ["user:p:ss"]
secret: "0123"
proxies:
  - {name: "s", type: socks5, server: 127.0.0.1, port: 1080, username: u, password: "007"}
proxy-groups:
  - name: auto
    type: url-test
    proxies: [s, DIRECT]
    url: http://127.0.0.1/generate_204
    interval: 60
rules:
  - MATCH,auto
)");
  ASSERT_TRUE(c) << c.error().text;
  EXPECT_EQ(c->inbound_host(), "0.0.0.0");
  ASSERT_EQ(c->authentication.size(), 1u);
  EXPECT_EQ(c->authentication[0].user, "user");
  EXPECT_EQ(c->authentication[0].pass, "p:ss");
  EXPECT_EQ(c->secret, "0123");  // quoted: stays text
  EXPECT_EQ(c->proxies[0].password, "007");
  EXPECT_EQ(c->groups[0].interval_s, 60);
}

TEST(Config, RefusesBrokenDocumentsWithTheReason) {
  struct Case {
    const char* doc;
    const char* says;
  } cases[] = {
      {"", "empty"},
      {"[1, 2]", "must be a mapping"},
      {R"({"proxies": [{"name": "x", "type": "quantum", "server": "a", "port": 1}]})", "unsupport proxy type: quantum"},
      {R"({"proxies": [{"name": "x", "server": "a", "port": 1}]})", "missing type"},
      {R"({"proxies": [{"name": "x", "type": "http", "port": 1}]})", "key 'server' missing"},
      {R"({"proxies": [{"name": "x", "type": "http", "server": "a"}]})", "key 'port' missing"},
      {R"({"proxies": [{"name": "x", "type": "http", "server": "a", "port": 70000}]})", "invalid port"},
      {R"({"proxies": [{"name": "x", "type": "ss", "server": "a", "port": 1, "password": "p"}]})", "key 'cipher' missing"},
      {R"({"proxies": [{"name": "x", "type": "http", "server": "a", "port": 1}, {"name": "x", "type": "http", "server": "a", "port": 2}]})", "duplicate"},
      {R"({"proxy-groups": [{"name": "G", "type": "magic", "proxies": ["DIRECT"]}]})", "unsupported type magic"},
      {R"({"proxy-groups": [{"name": "G", "type": "select", "proxies": ["nowhere"]}]})", "'nowhere' not found"},
      {R"({"proxy-groups": [{"name": "G", "type": "select"}]})", "`use` or `proxies` missing"},
      {R"({"proxy-groups": [{"name": "A", "type": "select", "proxies": ["B"]}, {"name": "B", "type": "select", "proxies": ["A"]}]})", "loop is detected"},
      {R"({"rules": ["FOO,bar,DIRECT"]})", "unsupported rule type FOO"},
      {R"({"rules": ["DOMAIN,a.com,NOWHERE"]})", "proxy [NOWHERE] not found"},
      {R"({"rules": ["DOMAIN,a.com"]})", "format invalid"},
      {R"({"rules": ["IP-CIDR,10.0.0.0/33,DIRECT"]})", "invalid CIDR"},
      {R"({"rules": ["RULE-SET,missing,DIRECT"]})", "rule set [missing] not found"},
      {R"({"rules": ["AND,(NETWORK,UDP),REJECT"]})", "invalid logical part"},
      {R"({"rules": ["DOMAIN,a.com,DIRECT,sideways"]})", "unknown option"},
      {R"({"rules": [5]})", "format invalid"},
      {R"({"rule-providers": {"p": {"type": "inline", "behavior": "ipcidr", "payload": ["nope"]}}})", "invalid CIDR nope"},
      {R"({"mode": "sideways"})", "unsupported mode"},
      {R"({"mixed-port": "7890"})", "invalid port"},
      {R"({"tun": {"stack": "warp"}})", "unsupported stack"},
      {R"({"dns": {"enhanced-mode": "magic"}})", "unsupported enhanced-mode"},
      {R"({"authentication": ["nocolon"]})", "user:password"},
      {R"({"external-controller": "localhost"})", "invalid address"},
      {R"({"tunnels": [{"network": ["tcp"], "address": "127.0.0.1:1", "target": "a:1", "proxy": "ghost"}]})", "proxy ghost not found"},
      {R"({"proxies": [{"name": "x", "type": "http", "server": "a", "port": 1, "dialer-proxy": "ghost"}]})", "dialer-proxy ghost not found"},
      {"mixed-port: [unclosed", "yaml"},
  };
  for (const auto& c : cases) {
    auto r = parse_config(c.doc);
    ASSERT_FALSE(r) << c.doc;
    EXPECT_NE(r.error().text.find(c.says), std::string::npos) << c.doc << " -> " << r.error().text;
  }
}

TEST(Config, AcceptsAnEmptySelectGroupAndEveryCatalogueType) {
  // A group whose member list is empty is taken; it has no way out until a member is added.
  EXPECT_TRUE(parse_config(R"({"proxy-groups": [{"name": "CORVANE", "type": "select", "proxies": []}]})"));
  for (const char* t : {"anytls", "wireguard", "easytier", "hysteria", "hysteria2", "masque", "mieru", "naive",
                        "openconnect", "openvpn", "vexpath", "gost-relay", "shadowquic", "ssr", "snell", "socks4",
                        "ssh", "sudoku", "tailscale", "trusttunnel", "tuic", "zerotier"})
    EXPECT_TRUE(known_proxy_type(t)) << t;
}

TEST(Config, AVexpathProxyNeedsItsNativeObject) {
  nlohmann::json native = {{"schema_version", 1}, {"api_origin", "https://kvr.example"}, {"subscription_token", "t"},
                           {"node_id", "n"}, {"device_name", "d"}, {"native_interface", "eth0"},
                           {"native_address", "192.168.1.2"}, {"state_dir", "/tmp/kvr"}, {"require_native_path", true},
                           {"bootstrap", {{"nodes", nlohmann::json::array({{{"node_id", "n"}}})}}}};
  auto doc = [](const nlohmann::json& v) {
    nlohmann::json proxy = {{"name", "k"}, {"type", "vexpath"}, {"vexpath", v}};
    return nlohmann::json{{"proxies", nlohmann::json::array({proxy})}}.dump();
  };
  EXPECT_TRUE(parse_config(doc(native)));
  auto placeholder = parse_config(doc({{"node_id", "n"}}));
  ASSERT_FALSE(placeholder);
  EXPECT_NE(placeholder.error().text.find("schema_version"), std::string::npos) << placeholder.error().text;
  auto no_interface = native;
  no_interface.erase("native_interface");
  EXPECT_FALSE(parse_config(doc(no_interface)));
  auto two_nodes = native;
  two_nodes["bootstrap"]["nodes"].push_back({{"node_id", "m"}});
  EXPECT_FALSE(parse_config(doc(two_nodes)));
}

TEST(Cidr, ParsesAndContains) {
  auto net = Cidr::parse("172.16.0.0/12");
  ASSERT_TRUE(net);
  auto v4 = [](const char* s) {
    std::array<std::uint8_t, 16> b{};
    address_bytes(asio::ip::make_address(s), b);
    return b;
  };
  EXPECT_TRUE(net->contains(false, v4("172.31.255.255")));
  EXPECT_FALSE(net->contains(false, v4("172.32.0.1")));
  EXPECT_FALSE(net->contains(true, v4("172.16.0.1")));
  EXPECT_FALSE(Cidr::parse("10.0.0.0/33"));
  EXPECT_FALSE(Cidr::parse("nope/8"));
  EXPECT_EQ(Cidr::parse("::1")->prefix, 128);
}

struct MatchCase {
  const char* host;
  const char* ip;
  int port;
  const char* network;
  const char* target;
  const char* rule;
};

TEST(Rules, PickTheFirstMatchingRule) {
  auto c = parse_config(kClientConfig);
  ASSERT_TRUE(c) << c.error().text;
  MatchCase cases[] = {
      {"", "1.2.3.4", 443, "udp", "REJECT", "AND"},
      {"", "1.2.3.4", 443, "tcp", "CORVANE", "Match"},
      {"x.ads.example", nullptr, 80, "tcp", "REJECT", "DomainSuffix"},
      {"ads.example", nullptr, 80, "tcp", "REJECT", "DomainSuffix"},
      {"badads.example", nullptr, 80, "tcp", "CORVANE", "Match"},
      {"home.example", nullptr, 80, "tcp", "DIRECT", "RuleSet"},
      {"a.b.home.example", nullptr, 80, "tcp", "DIRECT", "RuleSet"},
      {"sub.exact.example", nullptr, 80, "tcp", "CORVANE", "Match"},
      {"", "10.1.2.3", 80, "tcp", "DIRECT", "RuleSet"},
      {"", "fd00::5", 80, "tcp", "DIRECT", "RuleSet"},
      {"", "192.168.1.1", 80, "tcp", "DIRECT", "GeoIP"},
      {"", "8.8.8.8", 80, "tcp", "CORVANE", "Match"},
  };
  for (const auto& k : cases) {
    Metadata md;
    md.host = k.host;
    if (k.ip) md.dst_ip = asio::ip::make_address(k.ip);
    md.dst_port = static_cast<std::uint16_t>(k.port);
    md.network = k.network;
    MatchResult m = match_rules(*c, md);
    EXPECT_FALSE(m.need_ip) << k.host << k.ip;
    EXPECT_EQ(m.target, k.target) << k.host << " " << (k.ip ? k.ip : "");
    EXPECT_EQ(m.rule, k.rule) << k.host << " " << (k.ip ? k.ip : "");
  }
}

TEST(Rules, AddressRulesAskForTheNameToBeResolvedUnlessTold) {
  auto c = parse_config(R"({"rules": ["IP-CIDR,10.0.0.0/8,REJECT,no-resolve", "IP-CIDR,127.0.0.0/8,DIRECT", "MATCH,REJECT"]})");
  ASSERT_TRUE(c) << c.error().text;
  Metadata md;
  md.host = "localhost";
  md.dst_port = 80;
  EXPECT_TRUE(match_rules(*c, md).need_ip);  // the no-resolve rule was skipped, the next one asks
  md.dst_ip = asio::ip::make_address("127.0.0.1");
  EXPECT_EQ(match_rules(*c, md).target, "DIRECT");
  md.dst_ip.reset();
  md.resolve_failed = true;
  EXPECT_EQ(match_rules(*c, md).target, "REJECT");
}

TEST(Rules, ModesOverrideRulesAndNoMatchGoesDirect) {
  auto c = parse_config(R"({"mode": "global", "rules": ["MATCH,REJECT"]})");
  ASSERT_TRUE(c);
  Metadata md;
  md.host = "a.example";
  EXPECT_EQ(match_rules(*c, md).target, "GLOBAL");
  c->mode = "direct";
  EXPECT_EQ(match_rules(*c, md).target, "DIRECT");
  c->mode = "rule";
  c->rules.clear();
  EXPECT_EQ(match_rules(*c, md).target, "DIRECT");
}

TEST(Delay, ExpectedStatusForms) {
  std::vector<std::pair<int, int>> out;
  EXPECT_TRUE(parse_expected("204", out));
  EXPECT_EQ(out, (std::vector<std::pair<int, int>>{{204, 204}}));
  EXPECT_TRUE(parse_expected("200-299/301", out));
  EXPECT_EQ(out.size(), 2u);
  EXPECT_TRUE(parse_expected("", out));
  EXPECT_TRUE(out.empty());
  for (const char* bad : {"abc", "299-200", "2000", "204/"}) EXPECT_FALSE(parse_expected(bad, out)) << bad;
}

}  // namespace
}  // namespace pelk
