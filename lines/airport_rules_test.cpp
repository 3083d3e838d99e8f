#include "lines/airport_rules.h"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "storage/atomic_file.h"
#include "base/testing/test_https_server.h"
#include "lines/local_rules.h"
#include "lines/rule_source.h"
#include "lines/rules_constants.h"
#include "lines/rules_test_support.h"

namespace lines {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using testing::line_config;
using testing::policy_with;
using testing::simple_rules;
using testing::subscription;

const std::vector<std::string> kTargets = {"节点选择", "自动选择"};

GeoipData lan_data() { return GeoipData{{"10.0.0.0/8", "192.168.0.0/16"}, 1}; }
GeoipData cn_data() { return GeoipData{{"1.0.1.0/24", "240e::/18"}, 1}; }

AirportRules rules_of(std::vector<std::string> lines, std::vector<std::string> targets = kTargets) {
  AirportRules rules;
  rules.rules = std::move(lines);
  rules.targets = std::move(targets);
  rules.geoip = {{"CN", cn_data()}, {"LAN", lan_data()}};
  return rules;
}

// The kernel's rule lines of the configuration built from `rules`, or the first refusal.
std::variant<std::string, std::vector<std::string>> kernel_rules(const AirportRules& rules) {
  PolicySlot slot;
  auto built = build_airport_rule_config(line_config(), settings::Settings{}, rules, slot);
  if (!built) return built.error().text;
  return Json::parse(*built)["rules"].get<std::vector<std::string>>();
}

TEST(AirportRulesGrammar, AcceptsWhatTheKernelCanRouteAndNamesTheFirstFault) {
  using Lines = std::vector<std::string>;
  using Expected = std::variant<std::string, Lines>;
  struct Case {
    Lines rules;
    Expected expected;
  };
  const std::string long_rule = "DOMAIN-KEYWORD," + std::string(1010, 'a') + ",DIRECT";  // 1,032 bytes
  Lines too_many(1000, "DOMAIN,example.com,DIRECT");
  too_many.push_back("MATCH,DIRECT");
  const std::vector<Case> cases = {
      // Policy groups lead to the client's one group; the final rule keeps its own target.
      {{"DOMAIN-SUFFIX,example.com,节点选择", "MATCH,DIRECT"}, Lines{"DOMAIN-SUFFIX,example.com,CORVANE", "MATCH,DIRECT"}},
      {{" DOMAIN-KEYWORD , goo , 自动选择 ", "MATCH,REJECT"}, Lines{"DOMAIN-KEYWORD,goo,CORVANE", "MATCH,REJECT"}},
      // GEOIP codes are upper-cased and become rule sets; LAN is a code of its own.
      {{"GEOIP,cn,DIRECT,no-resolve", "MATCH,节点选择"}, Lines{"RULE-SET,corvane-geoip-CN,DIRECT,no-resolve", "MATCH,CORVANE"}},
      {{"GEOIP,LAN,REJECT", "MATCH,DIRECT"}, Lines{"RULE-SET,corvane-geoip-LAN,REJECT", "MATCH,DIRECT"}},
      {{"GEOIP,CHN,DIRECT", "MATCH,DIRECT"}, std::string(kGeoipCodeText)},
      {{"GEOIP,c1,DIRECT", "MATCH,DIRECT"}, std::string(kGeoipCodeText)},
      // Destination ports: DOMAIN only, 1..65535; an IP host becomes a network of one address.
      {{"DOMAIN,example.com:8443,DIRECT", "MATCH,DIRECT"},
       Lines{"AND,((DOMAIN,example.com),(DST-PORT,8443)),DIRECT", "MATCH,DIRECT"}},
      {{"DOMAIN,example.com:443,节点选择", "MATCH,DIRECT"},
       Lines{"AND,((DOMAIN,example.com),(DST-PORT,443)),CORVANE", "MATCH,DIRECT"}},
      {{"DOMAIN,192.0.2.1:443,DIRECT", "MATCH,DIRECT"},
       Lines{"AND,((IP-CIDR,192.0.2.1/32),(DST-PORT,443)),DIRECT", "MATCH,DIRECT"}},
      {{"DOMAIN,[2001:db8::1]:53,DIRECT", "MATCH,DIRECT"},
       Lines{"AND,((IP-CIDR6,2001:db8::1/128),(DST-PORT,53)),DIRECT", "MATCH,DIRECT"}},
      {{"DOMAIN-SUFFIX,example.com:8443,DIRECT", "MATCH,DIRECT"}, std::string(kPortOnlyDomainText)},
      {{"DOMAIN,example.com:0,DIRECT", "MATCH,DIRECT"}, std::string(kPortOnlyDomainText)},
      {{"DOMAIN,example.com:70000,DIRECT", "MATCH,DIRECT"}, std::string("第 1 条域名规则格式无效")},
      // Host names are normalised as URL hosts; anything else in the value is refused.
      {{"DOMAIN,192.0.2.1,DIRECT", "MATCH,DIRECT"}, Lines{"DOMAIN,192.0.2.1,DIRECT", "MATCH,DIRECT"}},
      {{"DOMAIN,WWW.Example.COM,DIRECT", "MATCH,DIRECT"}, Lines{"DOMAIN,www.example.com,DIRECT", "MATCH,DIRECT"}},
      {{"DOMAIN-SUFFIX,例子.测试,DIRECT", "MATCH,DIRECT"}, Lines{"DOMAIN-SUFFIX,xn--fsqu00a.xn--0zwm56d,DIRECT", "MATCH,DIRECT"}},
      {{"DOMAIN,*.example.com,DIRECT", "MATCH,DIRECT"}, std::string("第 1 条域名规则格式无效")},
      {{"DOMAIN,a.example,DIRECT", "DOMAIN,user@example.com,DIRECT", "MATCH,DIRECT"}, std::string("第 2 条域名规则格式无效")},
      {{"DOMAIN,exa mple.com,DIRECT", "MATCH,DIRECT"}, std::string("第 1 条域名规则格式无效")},
      {{"DOMAIN,example.com\\admin,DIRECT", "MATCH,DIRECT"}, std::string("第 1 条域名规则格式无效")},
      // Addresses keep their spelling; the kernel kind follows the family.
      {{"IP-CIDR,2001:db8::/32,DIRECT", "MATCH,DIRECT"}, Lines{"IP-CIDR6,2001:db8::/32,DIRECT", "MATCH,DIRECT"}},
      {{"IP-CIDR6,10.0.0.0/8,DIRECT,no-resolve", "MATCH,DIRECT"}, Lines{"IP-CIDR,10.0.0.0/8,DIRECT,no-resolve", "MATCH,DIRECT"}},
      {{"IP-CIDR,300.0.0.0/8,DIRECT", "MATCH,DIRECT"}, std::string("无效 IP 地址")},
      // Options: only no-resolve, only on address rules.
      {{"DOMAIN-KEYWORD,a,DIRECT", "DOMAIN,example.com,DIRECT,no-resolve", "MATCH,DIRECT"}, std::string("第 2 条规则选项暂不支持")},
      {{"IP-CIDR,10.0.0.0/8,DIRECT,src", "MATCH,DIRECT"}, std::string("第 1 条规则选项暂不支持")},
      // Kinds: all unsupported ones named at once, sorted, extended ones under one name.
      {{"RULE-SET,x,DIRECT", "GEOSITE,cn,DIRECT", "process-name,a.exe,DIRECT", "GEOSITE,us,DIRECT", "MATCH,DIRECT"},
       std::string("机场规则包含当前不支持的类型：GEOSITE、RULE-SET、扩展规则；原规则保持不变，可在 服务端选择客户端规则")},
      {{"domain,example.com,DIRECT", "MATCH,DIRECT"},
       std::string("机场规则包含当前不支持的类型：扩展规则；原规则保持不变，可在 服务端选择客户端规则")},
      // Shape of the list.
      {{"DOMAIN,example.com,DIRECT", "MATCH,DIRECT", "DOMAIN,a.example,DIRECT"}, std::string(kMatchNotLastText)},
      {{"DOMAIN,example.com,DIRECT", "MATCH,DIRECT,extra"}, std::string(kMatchNotLastText)},
      {{"DOMAIN,example.com,DIRECT"}, std::string(kNoMatchText)},
      {{"DOMAIN,example.com", "MATCH,DIRECT"}, std::string("第 1 条规则格式无效")},
      {{"DOMAIN,example.com,DIRECT,no-resolve,x", "MATCH,DIRECT"}, std::string("第 1 条规则格式无效")},
      {{long_rule, "MATCH,DIRECT"}, std::string("第 1 条规则过长")},
      {{}, std::string(kNoRulesText)},
      {too_many, std::string(kTooManyRulesText)},
      // Targets: DIRECT, REJECT or a policy group; a single line is not one.
      {{"DOMAIN,example.com,香港 01", "MATCH,DIRECT"}, std::string("第 1 条规则引用未知策略或指定独立节点")},
      {{"MATCH,direct"}, std::string("第 1 条规则引用未知策略或指定独立节点")},
      // Every rule at its place: the GEOIP placeholder, options and ports line up with the lines.
      {{"GEOIP,cn,DIRECT", "DOMAIN,example.com:8443,节点选择", "IP-CIDR,1.0.0.0/8,REJECT,no-resolve",
        "GEOIP,LAN,DIRECT,no-resolve", "MATCH,DIRECT"},
       Lines{"RULE-SET,corvane-geoip-CN,DIRECT", "AND,((DOMAIN,example.com),(DST-PORT,8443)),CORVANE",
             "IP-CIDR,1.0.0.0/8,REJECT,no-resolve", "RULE-SET,corvane-geoip-LAN,DIRECT,no-resolve", "MATCH,DIRECT"}},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(kernel_rules(rules_of(c.rules)), c.expected) << (c.rules.empty() ? "<none>" : c.rules.front());
  }

  AirportRules targets = rules_of({"MATCH,DIRECT"}, std::vector<std::string>(1001, "g"));
  EXPECT_EQ(parse_airport_rules(targets).error().text, kTooManyRulesText);
}

TEST(AirportRulesGrammar, AStoredErrorStandsInForTheRules) {
  struct Case {
    std::string error;
    std::string expected;
  };
  const std::string geoip_long = "GEOIP " + std::string(300, 'x');
  const std::vector<Case> cases = {
      {std::string(kKernelCheckRefusedText), std::string(kKernelCheckRefusedText)},
      {std::string(kGeoipDownloadFailedText), std::string(kGeoipDownloadFailedText)},
      {geoip_long, std::string(kStoredRulesInvalidText)},
      {"文档无法解析", std::string(kStoredRulesInvalidText)},
  };
  for (const auto& c : cases) {
    AirportRules rules = simple_rules();
    rules.error = c.error;
    EXPECT_EQ(parse_airport_rules(rules).error().text, c.expected);
  }
}

TEST(AirportRulesCheck, NeedsAValidListForEveryGeoipCode) {
  AirportRules rules = rules_of({"GEOIP,cn,DIRECT", "GEOIP,us,DIRECT", "MATCH,DIRECT"});
  EXPECT_EQ(check_airport_rules(rules).error().text, kGeoipMissingText);
  rules.geoip["US"] = GeoipData{{"3.0.0.0/33"}, 1};
  EXPECT_EQ(check_airport_rules(rules).error().text, kGeoipInvalidText);
  rules.geoip["US"] = GeoipData{{"3.0.0.0/9"}, 1};
  auto parsed = check_airport_rules(rules);
  ASSERT_TRUE(parsed) << parsed.error().text;
  EXPECT_EQ(parsed->geoip, (std::vector<GeoipEntry>{{"CN", 0, false}, {"US", 1, false}}));
  EXPECT_EQ(parsed->final_action, "direct");
}

TEST(AirportRuleConfig, CarriesTheListsAndPassesTheKernel) {
  AirportRules rules = rules_of({"GEOIP,cn,DIRECT,no-resolve", "GEOIP,CN,REJECT", "DOMAIN,example.com:8443,节点选择",
                                 "IP-CIDR,2001:db8::/32,DIRECT", "MATCH,自动选择"});
  PolicySlot slot;
  settings::Settings s;
  s.rules = {{"domain", "mine.example", "reject"}};  // the user's own rules make way for the operator's
  auto built = build_airport_rule_config(line_config(), s, rules, slot);
  ASSERT_TRUE(built) << built.error().text;
  const Json doc = Json::parse(*built);
  EXPECT_EQ(doc["rules"].size(), 5u);
  EXPECT_EQ(doc["rule-providers"],
            Json::parse(R"({"corvane-geoip-CN":{"type":"inline","behavior":"ipcidr","payload":["1.0.1.0/24","240e::/18"]}})"));
  platform::TempDir home;
  auto accepted = testing::kernel_accepts(*built, home.path());
  if (accepted) {
    EXPECT_TRUE(*accepted);
  }

  // Outside route mode "rule" the overlay's rules stand: no rule sets, the client's final rule.
  s.route_mode = "direct";
  auto direct = build_airport_rule_config(line_config(), s, rules, slot);
  ASSERT_TRUE(direct) << direct.error().text;
  const Json direct_doc = Json::parse(*direct);
  EXPECT_FALSE(direct_doc.contains("rule-providers"));
  EXPECT_EQ(direct_doc["rules"].back(), "MATCH,CORVANE");
  EXPECT_EQ(direct_doc["rules"][0], "IP-CIDR,0.0.0.0/32,DIRECT");
}

TEST(AirportRuleConfig, RefusesAConfigurationOverOneMebibyte) {
  AirportRules rules = rules_of({"GEOIP,US,DIRECT", "MATCH,DIRECT"});
  GeoipData big;
  for (std::size_t i = 0; i < 70'000; ++i) big.cidrs.push_back(fmt::format("3.{}.{}.0/24", i / 256 % 256, i % 256));
  rules.geoip["US"] = big;
  PolicySlot slot;
  EXPECT_EQ(build_airport_rule_config(line_config(), settings::Settings{}, rules, slot).error().text,
            kGeoipConfigTooLargeText);
}

// ---- GEOIP data ---------------------------------------------------------------------------------

class GeoipTest : public testing::RulesFixture {
 protected:
  GeoipTest() {
    env.geoip_base = server.origin() + "/lists/";
    env.account_client = [this]() -> base::Result<op::AccountClient> {
      transport::HttpsClientSettings settings;
      settings.test_trust_file = authority.ca_file();
      return op::AccountClient{nullptr, TRY(transport::HttpsClient::create(settings))};
    };
    server.on("GET", "/lists/cn.list", testsupport::ScriptedResponse::json(200, "# CN\n1.0.1.0/24\n\n240e::/18\n"));
  }
  fs::path cache(std::string_view code) { return data_dir() / "geoip" / (std::string(code) + ".json"); }
  std::size_t downloads() { return server.count("GET", "/lists/cn.list"); }
  std::uint64_t now() { return unix_time_seconds(clock); }

  testsupport::TestAuthority authority;
  testsupport::TestHttpsServer server{authority};
};

TEST_F(GeoipTest, AListIsReusedForSevenDaysAndFetchedAgainOnceStale) {
  AirportRules rules = rules_of({"GEOIP,cn,DIRECT", "GEOIP,CN,DIRECT,no-resolve", "MATCH,DIRECT"});
  rules.geoip.clear();
  ASSERT_TRUE(update_geoip_data(env, rules));
  EXPECT_EQ(downloads(), 1u);
  const std::uint64_t first = now();
  EXPECT_EQ(rules.geoip.at("CN"), (GeoipData{{"1.0.1.0/24", "240e::/18"}, first}));
  EXPECT_EQ(storage::read_file_nofollow(cache("CN")).value(), fmt::format(R"({{"cidrs":["1.0.1.0/24","240e::/18"],"updatedAt":{}}})", first));
  EXPECT_TRUE(check_airport_rules(rules));

  clock.advance(std::chrono::hours(24 * 6));
  AirportRules again = rules;
  again.geoip.clear();
  ASSERT_TRUE(update_geoip_data(env, again));
  EXPECT_EQ(downloads(), 1u);
  EXPECT_EQ(again.geoip.at("CN").updated_at, first);  // the cached list, as it was stamped

  clock.advance(std::chrono::hours(24 * 2));  // eight days old now
  ASSERT_TRUE(update_geoip_data(env, again));
  EXPECT_EQ(downloads(), 2u);
  EXPECT_EQ(again.geoip.at("CN").updated_at, now());

  // A list stamped in the future is not trusted either.
  ASSERT_TRUE(storage::write_file_atomic(cache("CN"), fmt::format(R"({{"cidrs":["1.0.1.0/24"],"updatedAt":{}}})", now() + 60)));
  ASSERT_TRUE(update_geoip_data(env, again));
  EXPECT_EQ(downloads(), 3u);
  // Nor a damaged one.
  ASSERT_TRUE(storage::write_file_atomic(cache("CN"), R"({"cidrs":["1.0.1.0/24"]})"));
  ASSERT_TRUE(update_geoip_data(env, again));
  EXPECT_EQ(downloads(), 4u);

  for (const auto& entry : fs::directory_iterator(data_dir() / "geoip")) {
    EXPECT_EQ(entry.path().filename(), "CN.json");  // no temporary file left behind
  }
}

TEST_F(GeoipTest, LanNeedsNoDownloadAndFourCodesAreTheLimit) {
  AirportRules lan = rules_of({"GEOIP,lan,DIRECT", "MATCH,DIRECT"});
  lan.geoip.clear();
  ASSERT_TRUE(update_geoip_data(env, lan));
  EXPECT_EQ(server.count(), 0u);
  EXPECT_EQ(lan.geoip.at("LAN").cidrs.front(), "10.0.0.0/8");
  EXPECT_EQ(lan.geoip.at("LAN").cidrs.size(), 9u);
  EXPECT_FALSE(fs::exists(data_dir() / "geoip" / "LAN.json"));

  AirportRules five = rules_of({"GEOIP,CN,DIRECT", "GEOIP,US,DIRECT", "GEOIP,JP,DIRECT", "GEOIP,HK,DIRECT",
                                "GEOIP,LAN,DIRECT", "GEOIP,cn,REJECT", "MATCH,DIRECT"});
  EXPECT_EQ(update_geoip_data(env, five).error().text, kTooManyCodesText);
  EXPECT_EQ(server.count(), 0u);
}

TEST_F(GeoipTest, DownloadFailuresKeepTheListsBeforeThemAndTheOldCache) {
  struct Case {
    testsupport::ScriptedResponse answer;
    std::string expected;
  };
  auto body = [](int status, std::string text) { return testsupport::ScriptedResponse::json(status, std::move(text)); };
  auto cut = body(200, "1.0.1.0/24\n");
  cut.kind = testsupport::ScriptedResponse::Kind::kCutBody;
  const std::vector<Case> cases = {
      {body(404, "not found"), "GEOIP US 数据暂不可用，请稍后更新订阅"},
      {body(200, "1.0.1.0/24\nnonsense\n"), std::string(kGeoipInvalidText)},
      {body(200, "1.0.1.0/24\n\xff\n"), std::string(kGeoipEncodingText)},
      {body(200, std::string(kCidrTextMaxBytes + 1, '\n')), std::string(kGeoipTooLargeText)},
      {testsupport::ScriptedResponse::drop(), std::string(kGeoipDownloadFailedText)},
      {cut, std::string(kGeoipReadInterruptedText)},
  };
  const std::string old_us = R"({"cidrs":["3.0.0.0/9"],"updatedAt":1})";  // long stale
  ASSERT_TRUE(storage::create_private_dirs(data_dir() / "geoip"));
  ASSERT_TRUE(storage::write_file_atomic(cache("US"), old_us));
  server.set_keep_alive(false);
  for (const auto& c : cases) {
    server.on("GET", "/lists/us.list", c.answer);
    AirportRules rules = rules_of({"GEOIP,CN,DIRECT", "GEOIP,US,DIRECT", "MATCH,DIRECT"});
    rules.geoip.clear();
    EXPECT_EQ(update_geoip_data(env, rules).error().text, c.expected);
    EXPECT_TRUE(rules.geoip.contains("CN"));   // codes go in order: CN came first
    EXPECT_FALSE(rules.geoip.contains("US"));
    EXPECT_EQ(storage::read_file_nofollow(cache("US")).value(), old_us);
  }
}

}  // namespace
}  // namespace lines
