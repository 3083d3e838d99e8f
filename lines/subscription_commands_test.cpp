// Saving and listing the account's lines: every line tested by the stand-in kernel, entry ids kept
// across refreshes, routeRevision counted only for real changes, nothing written on a failure.
#include "lines/subscription_commands.h"

#include <atomic>
#include <fstream>
#include <iterator>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "lines/airport_rules.h"
#include "lines/constants.h"
#include "lines/latency_constants.h"
#include "lines/rules_constants.h"
#include "lines/subscriptions.h"
#include "lines/testing/latency_fixture.h"
#include "operator/constants.h"
#include "storage/atomic_file.h"

namespace lines {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;
using testing::http_line;
using testing::LatencyHarness;

struct Save : ::testing::Test {
  LatencyHarness h;
  std::string refresh = subscription_refresh_address(op::kDefaultApiOrigin);

  SubscriptionSaveRequest request(std::vector<Node> nodes, std::optional<std::string> id = std::nullopt) {
    SubscriptionSaveRequest r;
    r.id = std::move(id);
    r.name = "账号线路";
    r.url = refresh;
    r.nodes = std::move(nodes);
    return r;
  }
  base::Result<std::string> save(const SubscriptionSaveRequest& r) { return save_subscription(*h.subscriptions, r); }
  Subscription stored(const std::string& id) {
    auto all = read_subscriptions(h.install.paths);
    EXPECT_TRUE(all) << all.error().text;
    for (auto& s : *all)
      if (s.id == id) return s;
    ADD_FAILURE() << "no subscription " << id;
    return {};
  }
  std::string stored_bytes(const std::string& id) {
    std::ifstream in(h.install.root.path() / "data" / "subscriptions" / (id + ".enc"), std::ios::binary);
    return {std::istreambuf_iterator<char>(in), {}};
  }
  // Every configuration test the saves asked of the kernel.
  int kernel_tests() const { return h.config_tests->count.load(); }
  static std::vector<std::string> ids(const Subscription& s) {
    std::vector<std::string> out;
    for (const auto& e : s.entries) out.push_back(e.id);
    return out;
  }
};

TEST_F(Save, ASecondSaveOfTheSameLinesKeepsEveryIdAndTheRevision) {
  auto first = save(request({http_line("a"), http_line("b"), http_line("c")}));
  ASSERT_TRUE(first) << first.error().text;
  const Subscription one = stored(*first);
  EXPECT_EQ(one.route_revision, 1u);
  EXPECT_EQ(one.entries[0].id, *first + "000");
  EXPECT_EQ(one.entries[2].id, *first + "002");

  auto second = save(request({http_line("a"), http_line("b"), http_line("c")}, *first));
  ASSERT_TRUE(second) << second.error().text;
  EXPECT_EQ(*second, *first);
  const Subscription two = stored(*first);
  EXPECT_EQ(ids(two), ids(one));
  EXPECT_EQ(two.route_revision, 1u);

  // One changed line keeps the others' ids and counts one revision.
  auto third = save(request({http_line("a"), http_line("b2"), http_line("c")}, *first));
  ASSERT_TRUE(third) << third.error().text;
  const Subscription three = stored(*first);
  EXPECT_EQ(three.route_revision, 2u);
  EXPECT_EQ(three.entries[0].id, one.entries[0].id);
  EXPECT_EQ(three.entries[2].id, one.entries[2].id);
  EXPECT_NE(three.entries[1].id, one.entries[1].id);
  EXPECT_TRUE(three.entries[1].id.ends_with("001"));

  // Moving a line keeps its id but changes the positions.
  auto moved = save(request({http_line("c"), http_line("a"), http_line("b2")}, *first));
  ASSERT_TRUE(moved);
  const Subscription four = stored(*first);
  EXPECT_EQ(four.entries[0].id, three.entries[2].id);
  EXPECT_EQ(four.route_revision, 3u);
}

TEST_F(Save, DuplicateNamesTakeTheOldIdsInOrderAndANewOneForTheExtra) {
  auto first = save(request({http_line("same"), http_line("same")}));
  ASSERT_TRUE(first);
  const Subscription one = stored(*first);
  auto second = save(request({http_line("same"), http_line("same"), http_line("same")}, *first));
  ASSERT_TRUE(second);
  const Subscription two = stored(*first);
  EXPECT_EQ(two.entries[0].id, one.entries[0].id);
  EXPECT_EQ(two.entries[1].id, one.entries[1].id);
  EXPECT_NE(two.entries[2].id, one.entries[0].id);
  EXPECT_NE(two.entries[2].id, one.entries[1].id);
}

TEST_F(Save, ARefusedLineLeavesTheStoredFileByteForByteUnchanged) {
  auto first = save(request({http_line("a"), http_line("b")}));
  ASSERT_TRUE(first) << first.error().text;
  const std::string before = stored_bytes(*first);
  ASSERT_FALSE(before.empty());

  // The kernel refuses every configuration: the first line in order is the one named.
  h.control(json{{"test_fail", "proxy 0: broken"}});
  std::vector<Node> nodes;
  for (int i = 0; i < 9; ++i) nodes.push_back(http_line(fmt::format("line {}", i)));
  auto refused = save(request(nodes, *first));
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().text, "线路“line 0”校验失败，原订阅保持不变");
  EXPECT_EQ(stored_bytes(*first), before);

  // A line that cannot become a configuration is answered in its own words, also unwritten.
  h.control(json::object());
  auto bad = save(request({http_line("ok"), Node{"x", "quantum", "127.0.0.1", 1, json::object()}}, *first));
  ASSERT_FALSE(bad);
  EXPECT_EQ(stored_bytes(*first), before);
}

TEST_F(Save, ArgumentsAndAddressesAreCheckedBeforeAnyKernelTest) {
  struct Case {
    std::string name;
    std::size_t lines;
    bool accepted;
  };
  const std::vector<Case> cases = {
      {std::string(100, 'n'), 1, true},     {std::string(101, 'n'), 1, false},
      {[] { std::string s; for (int i = 0; i < 34; ++i) s += "线"; return s; }(), 1, false},
      {"   ", 1, false},                     {"ok", 0, false},
      {"ok", 1201, false},
  };
  for (const auto& c : cases) {
    auto r = request(std::vector<Node>(c.lines, http_line("l")));
    r.name = c.name;
    auto saved = save(r);
    EXPECT_EQ(saved.has_value(), c.accepted) << c.name.size() << " bytes, " << c.lines << " lines";
    if (!c.accepted) {
      EXPECT_EQ(saved.error().text, kSaveArgumentsText);
    }
  }
  auto other = request({http_line("a")});
  other.url = "https://elsewhere.example/api/client/subscription/refresh";
  EXPECT_EQ(save(other).error().text, kAccountOnlyText);
  other.url.reset();
  EXPECT_EQ(save(other).error().text, kSubscriptionUrlMissingText);
  EXPECT_EQ(save(request({http_line("a")}, "424242")).error().text, kSubscriptionMissingText);
}

TEST_F(Save, TheAccountsMaximumIsAcceptedAndListed) {
  // The limit is what is tested here, not the kernel's speed: the tests are counted and pass at
  // once.
  h.config_tests->pass_without_kernel = true;
  std::vector<Node> nodes;
  for (int i = 0; i < 1200; ++i) nodes.push_back(http_line(fmt::format("line {}", i)));
  auto saved = save(request(nodes));
  ASSERT_TRUE(saved) << saved.error().text;
  EXPECT_EQ(kernel_tests(), 1);
  EXPECT_EQ(stored(*saved).entries.back().id, *saved + "1199");

  auto listed = list_subscriptions(h.install.paths, refresh);
  ASSERT_TRUE(listed) << listed.error().text;
  ASSERT_EQ(listed->size(), 1u);
  const auto& summary = (*listed)[0];
  std::vector<std::string> keys;
  for (const auto& item : summary.items()) keys.push_back(item.key());
  EXPECT_EQ(keys, (std::vector<std::string>{"account", "ruleStatus", "ruleMessage", "ruleCount", "id", "name",
                                            "updatedAt", "routeRevision", "count", "usage"}));
  EXPECT_EQ(summary["account"], true);
  EXPECT_EQ(summary["ruleStatus"], "missing");
  EXPECT_EQ(summary["count"], 1200);
  EXPECT_EQ(summary["routeRevision"], 1);
  EXPECT_EQ(summary["ruleCount"], 0);
  EXPECT_EQ(summary["usage"], nullptr);
  EXPECT_EQ(summary["id"], *saved);
}

// A line the kernel refuses: its shadowsocks entry lacks the cipher.
Node refused_line(std::string name) {
  return Node{std::move(name), "ss", "127.0.0.1", 8388, json{{"password", "secret"}}};
}

TEST_F(Save, ManyLinesGoToTheKernelTogetherAndARefusedOneIsStillNamed) {
  // Repeated names are common in a plan and pass one by one, so they pass together too.
  std::vector<Node> nodes;
  for (int i = 0; i < 300; ++i) nodes.push_back(http_line(fmt::format("line {}", i % 250)));
  auto first = save(request(nodes));
  ASSERT_TRUE(first) << first.error().text;
  EXPECT_EQ(kernel_tests(), 1);
  const std::string before = stored_bytes(*first);

  // One refused line among many is named, whether it comes early or late, and nothing is written.
  for (std::size_t position : {std::size_t{0}, std::size_t{137}, std::size_t{299}}) {
    auto bad = nodes;
    bad[position] = refused_line("坏线路");
    bad.push_back(refused_line("later"));
    auto refused = save(request(bad, *first));
    ASSERT_FALSE(refused) << position;
    EXPECT_EQ(refused.error().text, "线路“坏线路”校验失败，原订阅保持不变") << position;
    EXPECT_EQ(stored_bytes(*first), before);
  }

  // A line that cannot become a configuration after a refused one: the refused line comes first.
  auto both = nodes;
  both[10] = refused_line("坏线路");
  both[20] = Node{"x", "quantum", "127.0.0.1", 1, json::object()};
  EXPECT_EQ(save(request(both, *first)).error().text, "线路“坏线路”校验失败，原订阅保持不变");
  EXPECT_EQ(stored_bytes(*first), before);
}

// Lines are tested together, and only a refused set line by line. That holds only while no line
// can pass beside another and fail alone: a line that names another line (the kernel dials through
// it) is such a line, and it is refused before any kernel test, alone and beside its target.
TEST_F(Save, ALineTheKernelTakesOnlyBesideAnotherIsStillRefused) {
  auto launch = engine::prepare_kernel_launch(h.install.paths);
  ASSERT_TRUE(launch) << launch.error().text;
  auto proxy = [](const Node& node) {
    auto built = build_line_proxy(node);
    EXPECT_TRUE(built) << built.error().text;
    return built ? *built : json::object();
  };
  const Node target = http_line("line a");
  json through = proxy(http_line("line b"));
  through["dialer-proxy"] = "line a";
  // The kernel takes the second line beside its target and refuses it alone.
  EXPECT_TRUE(h.config_tests->test(*launch, build_line_set_config({proxy(target), through})));
  EXPECT_FALSE(h.config_tests->test(*launch, build_line_set_config({through})));

  auto first = save(request({http_line("line 0")}));
  ASSERT_TRUE(first) << first.error().text;
  const std::string before = stored_bytes(*first);
  for (const char* key : {"dialer-proxy", "detour"}) {
    Node dependent = http_line("line b");
    dependent.parameters[key] = "line a";
    for (const auto& nodes : {std::vector<Node>{target, dependent}, std::vector<Node>{dependent, target}}) {
      auto refused = save(request(nodes, *first));
      ASSERT_FALSE(refused) << key;
      EXPECT_EQ(refused.error().text, kProxyReferenceText) << key;
      EXPECT_EQ(stored_bytes(*first), before) << key;
    }
  }
}

TEST_F(Save, LinesBeyondOneConfigurationsSizeAreTestedInAFewConfigurations) {
  // About 2.5 MB of lines: more than the kernel takes in one configuration.
  std::vector<Node> nodes;
  for (int i = 0; i < 1200; ++i) {
    Node line = http_line(fmt::format("line {}", i));
    line.parameters["password"] = std::string(2000, 'p');
    nodes.push_back(std::move(line));
  }
  auto saved = save(request(nodes));
  ASSERT_TRUE(saved) << saved.error().text;
  EXPECT_GE(kernel_tests(), 3);
  EXPECT_LE(kernel_tests(), 4);
}

TEST_F(Save, TheAccountsMaximumOnASlowKernelIsSavedWithinTheBudget) {
  // A kernel that needs 150 ms for every configuration test, as on a slow, busy machine.
  h.control(json{{"test_delay_ms", 150}});
  std::vector<Node> nodes;
  for (int i = 0; i < 1200; ++i) nodes.push_back(http_line(fmt::format("line {}", i)));
  auto saved = save(request(nodes));
  ASSERT_TRUE(saved) << saved.error().text;
  EXPECT_EQ(stored(*saved).entries.size(), 1200u);
}

TEST_F(Save, UnparseableRulesAreKeptUnderClientRulesAndListedInvalid) {
  auto r = request({http_line("a")});
  r.airport_rules = AirportRules{{"NOT-A-RULE,x,DIRECT"}, {}, std::nullopt, {}};
  auto saved = save(r);
  ASSERT_TRUE(saved) << saved.error().text;
  auto listed = list_subscriptions(h.install.paths, refresh);
  ASSERT_TRUE(listed);
  EXPECT_EQ((*listed)[0]["ruleStatus"], "invalid");
  EXPECT_EQ((*listed)[0]["ruleCount"], 1);

  Policy airport;
  airport.rule_source = "airport";
  h.policy.replace(airport);
  auto refused = save(r);
  ASSERT_FALSE(refused);
  EXPECT_TRUE(refused.error().text.ends_with("，原订阅保持不变")) << refused.error().text;
}

// The operator's rules as its stand-in serves them with every subscription: the LAN list is built
// in and stamped when the save fills it in, the CN list comes from the GEOIP cache.
AirportRules operator_rules() {
  return AirportRules{{"DOMAIN-SUFFIX,lanfan.example,DIRECT", "DOMAIN,pay.lanfan.example:8443,DIRECT",
                       "DOMAIN-KEYWORD,netflix,流媒体", "DOMAIN-SUFFIX,youtube.com,流媒体",
                       "DOMAIN-SUFFIX,google.com,节点选择", "DOMAIN-SUFFIX,github.com,节点选择",
                       "DOMAIN-SUFFIX,cn,DIRECT", "IP-CIDR,192.168.0.0/16,DIRECT,no-resolve",
                       "IP-CIDR6,fe80::/10,DIRECT,no-resolve", "GEOIP,LAN,DIRECT,no-resolve", "GEOIP,CN,DIRECT",
                       "MATCH,节点选择"},
                      {"节点选择", "自动选择", "流媒体"},
                      std::nullopt,
                      {}};
}

TEST(SaveRevision, TheSameLinesAndOperatorRulesSavedLaterKeepTheRevision) {
  base::FakeClock clock;
  LatencyHarness h(clock);
  const auto cn_cache = h.install.root.path() / "data" / kGeoipFolder / "CN.json";
  const auto seconds = std::chrono::duration_cast<std::chrono::seconds>(clock.system_now().time_since_epoch()).count();
  ASSERT_TRUE(storage::create_private_dirs(cn_cache.parent_path()));
  ASSERT_TRUE(storage::write_file_atomic(cn_cache, json{{"cidrs", {"1.0.1.0/24", "1.0.2.0/23"}}, {"updatedAt", seconds}}.dump()));

  SubscriptionSaveRequest r;
  r.name = "账号线路";
  r.url = subscription_refresh_address(op::kDefaultApiOrigin);
  r.nodes = {http_line("a"), http_line("b")};
  r.airport_rules = operator_rules();
  auto first = save_subscription(*h.subscriptions, r);
  ASSERT_TRUE(first) << first.error().text;
  auto stored = [&] { return (*read_subscriptions(h.install.paths))[0]; };
  const Subscription one = stored();
  ASSERT_TRUE(one.airport_rules.geoip.contains("LAN"));
  ASSERT_FALSE(one.airport_rules.error) << *one.airport_rules.error;

  // A refresh a minute later delivers the same: only the LAN list's stamp is new.
  clock.advance(std::chrono::minutes(1));
  r.id = *first;
  ASSERT_TRUE(save_subscription(*h.subscriptions, r));
  const Subscription two = stored();
  EXPECT_NE(two.airport_rules.geoip.at("LAN").updated_at, one.airport_rules.geoip.at("LAN").updated_at);
  EXPECT_EQ(two.route_revision, 1u);
  EXPECT_GT(two.updated_at, one.updated_at);

  // Changed rules still count.
  clock.advance(std::chrono::minutes(1));
  r.airport_rules->rules.insert(r.airport_rules->rules.begin(), "DOMAIN-SUFFIX,example.org,DIRECT");
  ASSERT_TRUE(save_subscription(*h.subscriptions, r));
  EXPECT_EQ(stored().route_revision, 2u);
}

}  // namespace
}  // namespace lines
