#include "engine/tun_section.h"

#include <gtest/gtest.h>

#include "base/json.h"

namespace engine {
namespace {

using base::json::Json;

Json parsed(const base::Result<std::string>& text) {
  EXPECT_TRUE(text.has_value()) << (text ? "" : text.error().text);
  return text ? *base::json::parse(*text) : Json();
}

TEST(TunSection, QuicRuleLandsAfterTheLeadingDirectAndRejectRules) {
  struct Case {
    const char* name;
    Json rules;
    Json expected;
  };
  const std::string quic(kQuicRejectRule);
  const Case cases[] = {
      {"after direct, no-resolve and reject",
       {"DOMAIN,a.example,DIRECT", "IP-CIDR,10.0.0.0/8,DIRECT,no-resolve", "DOMAIN,b.example,REJECT-DROP",
        "MATCH,CORVANE"},
       {"DOMAIN,a.example,DIRECT", "IP-CIDR,10.0.0.0/8,DIRECT,no-resolve", "DOMAIN,b.example,REJECT-DROP", quic,
        "MATCH,CORVANE"}},
      {"first when the catch-all leads", {"MATCH,CORVANE"}, {quic, "MATCH,CORVANE"}},
      {"unchanged when present", {"MATCH,DIRECT", quic}, {"MATCH,DIRECT", quic}},
      {"alone in an empty list", Json::array(), {quic}},
      {"appended when every rule stays local", {"MATCH,DIRECT"}, {"MATCH,DIRECT", quic}},
      {"before a non-text element", {"DOMAIN,a,DIRECT", 7}, {"DOMAIN,a,DIRECT", quic, 7}},
  };
  for (const auto& c : cases) {
    Json doc = {{"rules", c.rules}};
    Json out = parsed(apply_tun_section(base::json::dump(doc), TunOptions{}));
    EXPECT_EQ(out["rules"], c.expected) << c.name;
  }
}

TEST(TunSection, WritesTunDnsAndProfileMembers) {
  Json doc = {{"dns", {{"nameserver", {"1.1.1.1"}}}}, {"mixed-port", 7890}};
  TunOptions options{"gvisor", 1500, "auto"};
  auto text = apply_tun_section(base::json::dump(doc), options);
  ASSERT_TRUE(text);
  EXPECT_NE(text->find("\n  \""), std::string::npos) << "two-space indentation";
  Json out = parsed(text);
  EXPECT_EQ(out["tun"], (Json{{"auto-detect-interface", true},
                               {"auto-route", true},
                               {"dns-hijack", {"any:53", "tcp://any:53"}},
                               {"enable", true},
                               {"mtu", 1500},
                               {"stack", "gvisor"},
                               {"strict-route", false}}));
  EXPECT_EQ(out["dns"]["nameserver"], Json({"1.1.1.1"}));
  EXPECT_EQ(out["dns"]["enhanced-mode"], "fake-ip");
  EXPECT_EQ(out["dns"]["fake-ip-range"], std::string(kFakeIpRange));
  EXPECT_EQ(out["dns"]["fake-ip-range6"], std::string(kFakeIpRange6));
  EXPECT_EQ(out["profile"]["store-fake-ip"], true);
  EXPECT_FALSE(out.contains("rules"));
}

TEST(TunSection, IpV6OffKeepsAnExistingRangeAndAddsNone) {
  Json bare = Json::object();
  Json out = parsed(apply_tun_section(base::json::dump(bare), TunOptions{"mips", 9000, "off"}));
  EXPECT_FALSE(out["dns"].contains("fake-ip-range6"));
  Json kept = {{"dns", {{"fake-ip-range6", "fd00::/64"}}}};
  out = parsed(apply_tun_section(base::json::dump(kept), TunOptions{"mips", 9000, "off"}));
  EXPECT_EQ(out["dns"]["fake-ip-range6"], "fd00::/64");
}

TEST(TunSection, SetConfigTunWritesTheSectionEvenWhenOff) {
  Json doc = {{"rules", {"MATCH,CORVANE"}}};
  auto off = set_config_tun(base::json::dump(doc), TunOptions{}, false);
  ASSERT_TRUE(off);
  EXPECT_EQ(off->find('\n'), std::string::npos) << "compact";
  Json out = parsed(off);
  EXPECT_EQ(out["tun"]["enable"], false);
  EXPECT_EQ(out["tun"]["stack"], "mips");
  EXPECT_EQ(config_tun_enabled(*off), false);
  auto on = set_config_tun(*off, TunOptions{}, true);
  ASSERT_TRUE(on);
  EXPECT_EQ(config_tun_enabled(*on), true);
  EXPECT_EQ(parsed(on)["rules"].size(), 2u) << "the QUIC rule is not added twice";
}

TEST(TunSection, EnabledOnlyForTheBooleanTrue) {
  EXPECT_EQ(config_tun_enabled(R"({"tun":{"enable":"true"}})"), false);
  EXPECT_EQ(config_tun_enabled(R"({"tun":true})"), false);
  EXPECT_EQ(config_tun_enabled(R"({})"), false);
  EXPECT_EQ(config_tun_enabled(R"([1])"), false);
  EXPECT_EQ(config_tun_enabled(R"({"tun":{"enable":true}})"), true);
  EXPECT_FALSE(config_tun_enabled("{"));
  EXPECT_FALSE(apply_tun_section("not json", TunOptions{}));
  EXPECT_FALSE(set_config_tun("", TunOptions{}, true));
}

}  // namespace
}  // namespace engine
