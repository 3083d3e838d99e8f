#include "engine/page_config.h"

#include <gtest/gtest.h>

namespace engine {
namespace {

constexpr std::uint16_t kPageConfigPort = 18888;

// What answers "accepted": no refusal.
constexpr const char* kPageConfigAccepted = "";

struct PageConfigCase {
  const char* config;
  // The key the refusal names, kPageConfigAccepted, or kPageConfigInvalid.
  std::string_view refused;
};

void expect_page_config_cases(const std::vector<PageConfigCase>& cases) {
  for (const auto& c : cases) {
    SCOPED_TRACE(c.config);
    auto checked = check_page_config(c.config, kPageConfigPort);
    if (c.refused == kPageConfigAccepted) {
      EXPECT_TRUE(checked) << checked.error().text;
    } else if (c.refused == kPageConfigInvalid) {
      ASSERT_FALSE(checked);
      EXPECT_EQ(checked.error().text, kPageConfigInvalid);
    } else {
      ASSERT_FALSE(checked);
      EXPECT_EQ(checked.error().text, page_config_refusal(c.refused));
    }
  }
}

TEST(PageConfig, TheRefusalNamesTheKeyInTheUsersWords) {
  auto refused = check_page_config(R"({"allow-lan":true})", kPageConfigPort);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().text,
            "内核配置不允许使用 allow-lan：这里的配置只能在本机回环地址上使用客户端自己的端口，不能另开监听，也不能指定本地文件");
}

// Every way a configuration could listen beyond the client's port on the loopback, in JSON and YAML.
TEST(PageConfig, RefusesEveryListenerBeyondTheClientsOwnPort) {
  expect_page_config_cases({
      {R"({"mixed-port":18888,"allow-lan":true,"bind-address":"*"})", "allow-lan"},
      {"mixed-port: 18888\nallow-lan: yes\n", "allow-lan"},
      {R"({"allow-lan":"false"})", "allow-lan"},
      {R"({"bind-address":"*"})", "bind-address"},
      {R"({"bind-address":"0.0.0.0"})", "bind-address"},
      {R"({"listeners":[{"name":"lan","type":"mixed","port":7777,"listen":"0.0.0.0"}]})", "listeners"},
      {"listeners:\n  - name: lan\n    type: socks\n    port: 7777\n", "listeners"},
      {R"({"tunnels":["tcp,0.0.0.0:6553,1.1.1.1:53,DIRECT"]})", "tunnels"},
      {R"({"inbounds":[{"type":"mixed","listen":"0.0.0.0","listen_port":7777}]})", "inbounds"},
      {R"({"tun":{"enable":true,"stack":"system"}})", "tun.enable"},
      {R"({"tun":{"enable":false,"enable":true}})", "tun.enable"},
      {R"({"tun":"on"})", "tun"},
      {R"({"dns":{"enable":true,"listen":"0.0.0.0:53"}})", "dns.listen"},
      {R"({"mixed-port":7890})", "mixed-port"},
      {R"({"mixed-port":"18888"})", "mixed-port"},
      {"mixed-port: 0x49b0\n", "mixed-port"},
      {R"({"port":7890})", "port"},
      {R"({"socks-port":7891})", "socks-port"},
      {R"({"redir-port":7892})", "redir-port"},
      {R"({"tproxy-port":7893})", "tproxy-port"},
      {R"({"shadowsocks-port":7894})", "shadowsocks-port"},
      {R"({"external-controller":"0.0.0.0:9090"})", "external-controller"},
      {R"({"external-controller-tls":"0.0.0.0:9443"})", "external-controller-tls"},
      {R"({"external-ui":"/tmp/ui"})", "external-ui"},
      {R"({"external-doh-server":"/dns-query"})", "external-doh-server"},
  });
}

// A key repeated (its last value would count), the merge key and keys that are no text hide what
// the kernel reads; such a document is refused whole, and so is one that is no mapping.
TEST(PageConfig, RefusesWhatItCannotReadAsTheKernelDoes) {
  expect_page_config_cases({
      {R"({"allow-lan":false,"allow-lan":true})", kPageConfigInvalid},
      {"allow-lan: false\nallow-lan: true\n", kPageConfigInvalid},
      {"base: &b {allow-lan: true}\n<<: *b\n", kPageConfigInvalid},
      {"proxies:\n  - &p {name: a, type: http}\n  - <<: *p\n    name: b\n", kPageConfigInvalid},
      {"? [a, b]\n: 1\n", kPageConfigInvalid},
      {"[1, 2]", kPageConfigInvalid},
      {"just text", kPageConfigInvalid},
      {"{\"mixed-port\": 18888", kPageConfigInvalid},
      {"a: [[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[]]]]]]]]]]]]]]]]]]]]]]]]]]]]]]]]]]]]]]]]]]]]]]]]]]]]]]]]]]]]]]]]]]]]]]]]]]",
       kPageConfigInvalid},
  });
}

// File keys at any depth and a provider's path: the kernel would read or write that file.
TEST(PageConfig, RefusesFilesTheKernelWouldReadOrWrite) {
  expect_page_config_cases({
      {R"({"rule-providers":{"r":{"type":"http","url":"https://x/r.yaml","path":"/etc/r.yaml","behavior":"domain"}}})",
       "rule-providers.r.path"},
      {"proxy-providers:\n  p:\n    type: file\n    path: ../../p.yaml\n", "proxy-providers.p.path"},
      {R"({"proxies":[{"name":"a","type":"trojan","server":"s","port":443,"certificate":"/home/u/c.pem"}]})",
       "proxies.certificate"},
      {R"({"tls":{"private-key":"/home/u/k.pem"}})", "tls.private-key"},
      {R"({"proxies":[{"name":"a","type":"vless","ca":"/c.pem"}]})", "proxies.ca"},
      {R"({"hosts-file":"/etc/hosts"})", "hosts-file"},
  });
}

// What the client's own configurations hold passes: the client's port on the loopback, LAN off,
// TUN off, a transport's URL path, an inline provider.
TEST(PageConfig, PassesWhatTheClientsOwnConfigurationsHold) {
  expect_page_config_cases({
      {R"({"mixed-port":18888,"allow-lan":false,"bind-address":"127.0.0.1","mode":"rule",
           "proxies":[{"name":"a","type":"vmess","server":"s","port":443,"ws-opts":{"path":"/ws"}}],
           "proxy-groups":[{"name":"CORVANE","type":"select","proxies":["a"]}],
           "rule-providers":{"r":{"type":"inline","behavior":"domain","payload":["example.com"]}},
           "rules":["RULE-SET,r,CORVANE","MATCH,CORVANE"],"tun":{"enable":false},
           "dns":{"enable":true,"listen":""},"listeners":[],"external-controller":"","external-ui":"",
           "port":0,"socks-port":0})",
       kPageConfigAccepted},
      {"mixed-port: 18888\nallow-lan: false\ntun: ~\n", kPageConfigAccepted},
      {"{}", kPageConfigAccepted},
      {" \n\t", kPageConfigAccepted},
      {"# only a comment\n", kPageConfigAccepted},
  });
}

}  // namespace
}  // namespace engine
