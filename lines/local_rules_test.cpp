#include "lines/local_rules.h"

#include <fstream>
#include <sstream>

#include <gmock/gmock.h>
#include <fmt/format.h>
#include <gtest/gtest.h>

#include "lines/rules_constants.h"
#include "lines/rules_test_support.h"
#include "lines/split_list_data.h"

namespace lines {
namespace {

namespace fs = std::filesystem;
using testing::kernel_accepts;
using testing::line_config;
using testing::policy_with;

std::string read_list(const char* name) {
  std::ifstream in(fs::path(CORVANE_SPLIT_LISTS_DIR) / name, std::ios::binary);
  std::stringstream out;
  out << in.rdbuf();
  return out.str();
}

template <class T>
std::string outcome(const base::Result<T>& r) {
  return r ? "ok" : r.error().text;
}

// `n` lines "10.<i>.0.0/16"-style networks, distinct and valid.
std::string cidr_text(std::size_t n) {
  std::string text;
  for (std::size_t i = 0; i < n; ++i) text += fmt::format("10.{}.{}.0/24\n", i / 256 % 256, i % 256);
  return text;
}

std::string domain_text(std::size_t n, std::string_view prefix) {
  std::string text;
  for (std::size_t i = 0; i < n; ++i) text += fmt::format("+.{}{}.example\n", prefix, i);
  return text;
}

TEST(CidrList, ReadsTrimmedEntriesAndRefusesBadOnes) {
  struct Case {
    std::string text;
    std::string expected;
  };
  const std::string long_entry = "1.2.3.4/" + std::string(54, '0') + "24";  // 64 bytes: fine
  const std::vector<Case> cases = {
      {"# country list\n\n  1.0.1.0/24 \r\n240e::/18\n", "ok"},
      {"1.0.1.0/+24\n", "ok"},
      {long_entry, "ok"},
      {long_entry + "0", std::string(kGeoipInvalidText)},  // 65 bytes
      {"1.0.1.0/0\n", std::string(kGeoipInvalidText)},
      {"1.0.1.0/33\n", std::string(kGeoipInvalidText)},
      {"240e::/129\n", std::string(kGeoipInvalidText)},
      {"240e::/128\n::/1\n", "ok"},
      {"1.0.1.0\n", std::string(kGeoipInvalidText)},
      {"1.0.1.0/2x\n", std::string(kGeoipInvalidText)},
      {"1.0.1/24\n", std::string(kGeoipInvalidText)},
      {"example.com/24\n", std::string(kGeoipInvalidText)},
      {std::string("1.0.1.0\0x/24\n", 13), std::string(kGeoipInvalidText)},
      {std::string("240e::\0/18\n", 11), std::string(kGeoipInvalidText)},
      {"1.0.1.0/-24\n", std::string(kGeoipInvalidText)},
      {"# only comments\n\n#\n", std::string(kGeoipInvalidText)},
      {"", std::string(kGeoipInvalidText)},
      {cidr_text(100'000), "ok"},
      {cidr_text(100'001), std::string(kGeoipInvalidText)},
      {std::string(kCidrTextMaxBytes + 1, '\n'), std::string(kGeoipTooLargeText)},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(outcome(parse_geoip_list(c.text, 1234)), c.expected) << c.text.substr(0, 80);
  }
  auto read = parse_geoip_list("# x\n 1.0.1.0/24 \n\n240e::/18", 1234);
  ASSERT_TRUE(read);
  EXPECT_EQ(*read, (GeoipData{{"1.0.1.0/24", "240e::/18"}, 1234}));
}

TEST(CidrList, CountsTheWholeListAgainstItsSizeLimit) {
  // 33,000 entries of 63 bytes: each entry is fine, together they pass 2 MiB.
  std::vector<std::string> cidrs(33'300, "1.1.1.1/" + std::string(53, '0') + "32");
  ASSERT_EQ(cidrs[0].size(), 63u);
  EXPECT_EQ(validate_geoip_data(cidrs).error().text, kGeoipInvalidText);
  cidrs.resize(32'000);
  EXPECT_TRUE(validate_geoip_data(cidrs));
}

TEST(BuiltinLists, AreTheProjectsDataAndPassTheirChecks) {
  // The embedded texts are the files under lines/data/split-lists, byte for byte.
  EXPECT_EQ(embedded_proxy_domains_text(), read_list("proxy-domains.txt"));
  EXPECT_EQ(embedded_direct_domains_text(), read_list("direct-domains.txt"));
  EXPECT_EQ(embedded_local_ip_ranges_text(), read_list("cn-ip-ranges.txt"));

  auto lists = builtin_split_lists();
  ASSERT_TRUE(lists) << lists.error().text;
  const SplitLists& l = *lists;
  EXPECT_EQ(l.proxy_domains.size(), 4400u);
  EXPECT_EQ(l.local_ips.size(), 11'748u + kPrivateRanges.size());
  EXPECT_EQ(l.local_ips.back(), "fe80::/10");
  // The fixed entries lead; the text adds only what they do not already hold.
  ASSERT_GE(l.direct_domains.size(), kFixedDirectDomains.size());
  EXPECT_TRUE(std::equal(kFixedDirectDomains.begin(), kFixedDirectDomains.end(), l.direct_domains.begin()));
  EXPECT_EQ(std::count(l.direct_domains.begin(), l.direct_domains.end(), "+.cn"), 1);
  EXPECT_LT(l.direct_domains.size(), 5400u + kFixedDirectDomains.size());
  EXPECT_EQ(client_rule_count(), l.proxy_domains.size() + l.direct_domains.size() + l.local_ips.size());
}

TEST(BuiltinLists, RefuseShortListsAndEntriesTheSettingsCheckRefuses) {
  const std::string proxy = domain_text(1000, "p");
  const std::string direct = domain_text(1000, "d");
  const std::string ips = cidr_text(1000);
  auto built = build_split_lists(proxy, direct, ips, 1);
  ASSERT_TRUE(built) << built.error().text;
  EXPECT_EQ(built->direct_domains.size(), 1000u + kFixedDirectDomains.size());
  EXPECT_EQ(built->local_ips.size(), 1009u);

  EXPECT_EQ(outcome(build_split_lists(domain_text(999, "p"), direct, ips, 1)), kBuiltinListsIncompleteText);
  // The private ranges count: 991 read networks make 1,000 entries.
  EXPECT_TRUE(build_split_lists(proxy, direct, cidr_text(991), 1));
  EXPECT_EQ(outcome(build_split_lists(proxy, direct, cidr_text(990), 1)), kBuiltinListsIncompleteText);
  // A repeated direct entry counts once; the fixed entries count with the text's.
  const std::size_t short_of_one = kMinBuiltinListEntries - kFixedDirectDomains.size() - 1;
  EXPECT_EQ(outcome(build_split_lists(proxy, domain_text(short_of_one, "d") + "+.d0.example\n+.cn\n", ips, 1)),
            kBuiltinListsIncompleteText);
  EXPECT_EQ(outcome(build_split_lists(proxy, domain_text(short_of_one + 1, "d"), ips, 1)), "ok");
  EXPECT_EQ(outcome(build_split_lists(proxy + "+.*.bad\n", direct, ips, 1)), "规则域名无效，请勿填写 URL 或通配符");
  EXPECT_EQ(outcome(build_split_lists(proxy, direct, ips + "1.2.3.4/40\n", 1)), kGeoipInvalidText);
}

class LocalSplitTest : public testing::RulesFixture {};

TEST_F(LocalSplitTest, RoutesByTheListsAfterTheUsersRulesWithinTheLimit) {
  slot.replace(policy_with("client"));
  settings::Settings s;
  s.rules = {{"domain", "mine.example", "reject"}};
  auto built = build_local_split_config(line_config(), s, slot);
  ASSERT_TRUE(built) << built.error().text;
  EXPECT_LE(built->size(), kConfigMaxBytes);
  EXPECT_EQ(built->find('\n'), std::string::npos);  // compact

  const Json doc = Json::parse(*built);
  EXPECT_EQ(doc["rules"], Json::parse(R"(["DOMAIN,mine.example,REJECT","RULE-SET,corvane-local-domains,DIRECT",
      "RULE-SET,corvane-proxy-domains,CORVANE","RULE-SET,corvane-local-ips,DIRECT","MATCH,CORVANE"])"));
  const auto lists = builtin_split_lists().value();
  EXPECT_EQ(doc["rule-providers"].size(), 3u);
  EXPECT_EQ(doc["rule-providers"]["corvane-local-ips"]["behavior"], "ipcidr");
  EXPECT_EQ(doc["rule-providers"]["corvane-proxy-domains"]["payload"].size(), lists.proxy_domains.size());
  EXPECT_EQ(doc["rule-providers"]["corvane-local-domains"]["payload"][0], "+.local");
  EXPECT_EQ(doc["dns"]["nameserver-policy"], Json::parse(R"({"rule-set:corvane-local-domains":["system"]})"));

  auto accepted = kernel_accepts(*built, tmp.path() / "kernel");
  if (!accepted) GTEST_SKIP() << "no stand-in kernel in this build";
  EXPECT_TRUE(*accepted);
}

// The built-in providers are built once: every document refers to the same written value, and
// the document writes the text that building the lists' providers in place gives.
TEST_F(LocalSplitTest, DocumentsShareTheProvidersBuiltOnceAndWriteTheSameText) {
  slot.replace(policy_with("client"));
  settings::Settings s;
  auto first = build_local_split_document(line_config(), s, slot);
  auto second = build_local_split_document(line_config(), s, slot);
  ASSERT_TRUE(first && second);
  auto shared = base::json::referenced_member((*first)["rule-providers"]);
  ASSERT_NE(shared, nullptr);
  EXPECT_EQ(base::json::referenced_member((*second)["rule-providers"]), shared);

  auto built_in_place = build_local_split_config(line_config(), s, slot, builtin_split_lists().value());
  ASSERT_TRUE(built_in_place) << built_in_place.error().text;
  EXPECT_TRUE(base::json::dump(*first) == *built_in_place);
  EXPECT_TRUE(build_local_split_config(line_config(), s, slot).value() == *built_in_place);
  EXPECT_TRUE(base::json::same_value(*first, Json::parse(*built_in_place)));
}

TEST_F(LocalSplitTest, SystemResolverOnlyInAutoDnsWithoutOperatorDoh) {
  struct Case {
    std::optional<Policy> policy;
    std::string dns_mode;
    bool policy_entry;
  };
  const std::vector<Case> cases = {
      {std::nullopt, "auto", true},  // no policy loaded counts as no DoH
      {policy_with("client", true, "https://doh.example/dns-query"), "auto", false},
      {policy_with("client"), "system", false},
      {policy_with("client"), "custom", false},
  };
  for (const auto& c : cases) {
    PolicySlot local;
    if (c.policy) local.replace(*c.policy);
    settings::Settings s;
    s.dns_mode = c.dns_mode;
    if (c.dns_mode == "custom") s.dns_servers = {"9.9.9.9"};
    auto built = build_local_split_config(line_config(), s, local);
    ASSERT_TRUE(built) << built.error().text;
    const Json dns = Json::parse(*built)["dns"];
    EXPECT_EQ(dns.contains("nameserver-policy"), c.policy_entry) << c.dns_mode;
  }
}

TEST_F(LocalSplitTest, OtherRouteModesGetTheOverlayAlone) {
  settings::Settings s;
  s.route_mode = "global";
  auto built = build_local_split_config(line_config(), s, slot);
  ASSERT_TRUE(built) << built.error().text;
  const Json doc = Json::parse(*built);
  EXPECT_FALSE(doc.contains("rule-providers"));
  EXPECT_EQ(doc["rules"], Json::parse(R"(["MATCH,CORVANE"])"));
  EXPECT_EQ(doc["mode"], "global");

  // The overlay's own refusals come first.
  s.mtu = 1;
  EXPECT_EQ(build_local_split_config(line_config(), s, slot).error().text, "MTU 应在 1280–9000 之间");
  EXPECT_EQ(build_local_split_config("[]", settings::Settings{}, slot).error().text, "内核配置格式无效");
}

}  // namespace
}  // namespace lines
