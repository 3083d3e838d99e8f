/*
 * Exercises the choice of rule source from the stored file up to the finished line configuration.
 * The tests put a policy into the fixture's slot, store subscriptions or a preference in the data
 * directory, and then call the functions under test on the shared `env`. The slot starts empty, so
 * a test that skips slot.replace sees the error for a policy not yet loaded. Error texts are
 * compared exactly, which also proves which check came first.
 */
#include "lines/rule_source.h"

#include <fstream>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "storage/atomic_file.h"
#include "lines/local_rules.h"
#include "lines/rules_constants.h"
#include "lines/rules_test_support.h"

namespace lines {
namespace {

namespace fs = std::filesystem;
using testing::line_config;
using testing::policy_with;
using testing::simple_rules;
using testing::subscription;

// Adds direct access to the preference file, so tests can plant content that select_rule_source
// would never write and can see what it left behind.
class RuleSourceTest : public testing::RulesFixture {
 protected:
  fs::path preference_file() { return data_dir() / "rule-source.json"; }
  // Returns void because the ASSERT macros leave the function with a plain return.
  void write_preference_text(std::string_view text) {
    ASSERT_TRUE(storage::create_private_dirs(data_dir()));
    ASSERT_TRUE(storage::write_file_atomic(preference_file(), text));
  }
  std::string stored() { return storage::read_file_nofollow(preference_file()).value_or("<none>"); }
  // Everything in the data directory but the subscriptions and the preference itself.
  std::vector<std::string> strays() {
    std::vector<std::string> out;
    // The iterator throws when the directory does not exist, so something must have created it
    // before strays() is called.
    for (const auto& e : fs::directory_iterator(data_dir())) {
      const auto name = e.path().filename().string();
      if (name != "subscriptions" && name != "rule-source.json") out.push_back(name);
    }
    return out;
  }
};

// Each case pairs a policy with a file content. The choice wins only if changes are allowed, the
// stored default equals the current one and the source is a known name.
TEST_F(RuleSourceTest, EffectiveSourceFollowsThePolicyAndAChoiceMadeUnderTheSameDefault) {
  struct Case {
    std::string policy_source;
    bool allow_change;
    std::optional<std::string> stored;
    std::string expected;
  };
  // An empty policy source counts as "client", so a choice stored under "client" holds there. The
  // last four cases each spoil the file in one way: wrong letter case, a missing member, no JSON
  // at all, and text after the object. All of them fall back to the default without an error.
  const std::vector<Case> cases = {
      {"", true, std::nullopt, "client"},
      {"airport", true, std::nullopt, "airport"},
      {"airport", true, R"({"source":"client","defaultSource":"client"})", "airport"},  // lapsed
      {"client", true, R"({"source":"airport","defaultSource":"client"})", "airport"},
      {"", true, R"({"source":"airport","defaultSource":"client"})", "airport"},
      {"airport", true, R"({"source":"client","defaultSource":"airport","note":1})", "client"},
      {"client", false, R"({"source":"airport","defaultSource":"client"})", "client"},  // locked
      {"client", true, R"({"source":"Airport","defaultSource":"client"})", "client"},
      {"client", true, R"({"source":"airport"})", "client"},
      {"client", true, "not json", "client"},
      {"client", true, R"({"source":"airport","defaultSource":"client"} x)", "client"},
  };
  for (const auto& c : cases) {
    slot.replace(policy_with(c.policy_source, c.allow_change));
    // Removes the previous case's file; the error_code form keeps an absent file from throwing.
    std::error_code ec;
    fs::remove(preference_file(), ec);
    if (c.stored) write_preference_text(*c.stored);
    auto source = effective_rule_source(env);
    ASSERT_TRUE(source) << source.error().text;
    EXPECT_EQ(*source, c.expected) << c.policy_source << " " << c.stored.value_or("<none>");
  }
}

// "client" is a valid source, so the third call shows that the policy is needed before anything
// else is checked.
TEST_F(RuleSourceTest, NeedsALoadedPolicy) {
  EXPECT_EQ(effective_rule_source(env).error().text, "连接策略尚未加载，请稍后重试");
  EXPECT_EQ(rule_source_state(env, std::nullopt).error().text, "连接策略尚未加载，请稍后重试");
  EXPECT_EQ(select_rule_source(env, "client", std::nullopt).error().text, "连接策略尚未加载，请稍后重试");
}

TEST_F(RuleSourceTest, StateReportsTheChosenSubscriptionsRules) {
  slot.replace(policy_with("airport"));
  auto none = rule_source_state(env, std::nullopt);
  ASSERT_TRUE(none) << none.error().text;
  // Comparing the dumped text pins the member order as well as the values. No subscription is
  // stored yet, hence the message and the zero count.
  EXPECT_EQ(base::json::dump(write_rule_source_state(*none)),
            fmt::format(R"({{"source":"airport","defaultSource":"airport","allowChange":true,"airportAvailable":false,)"
                        R"("airportMessage":"{}","airportRuleCount":0,"clientRuleCount":{}}})",
                        kNoAirportRulesText, client_rule_count()));
  EXPECT_GT(client_rule_count(), 20'000u);

  AirportRules broken;
  // MATCH is last, as it must be, so the unsupported kind GEOSITE is what refuses these rules.
  broken.rules = {"GEOSITE,cn,DIRECT", "MATCH,DIRECT"};
  store(subscription("1", {"11"}, broken, "https://other.example/sub"));  // not the account's
  store(subscription("2", {"21", "22"}, simple_rules()));                 // the account's

  // Without a line: the account subscription.
  auto account = rule_source_state(env, std::nullopt).value();
  EXPECT_TRUE(account.airport_available);
  EXPECT_EQ(account.airport_message, kAirportRulesPassedText);
  EXPECT_EQ(account.airport_rule_count, 3u);
  // With a line: the subscription holding it.
  auto other = rule_source_state(env, "11").value();
  EXPECT_FALSE(other.airport_available);
  EXPECT_EQ(other.airport_message, "机场规则包含当前不支持的类型：GEOSITE；原规则保持不变，可在 服务端选择客户端规则");
  // Two rules are stored, but the count is filled only for rules that pass.
  EXPECT_EQ(other.airport_rule_count, 0u);
  // An unknown line id must not fall back to the account subscription, which would have passed.
  auto unknown = rule_source_state(env, "99").value();
  EXPECT_FALSE(unknown.airport_available);
  EXPECT_EQ(unknown.airport_message, kNoAirportRulesText);
}

// Neither address is the account's, so the choice falls to the front of the stored list.
TEST_F(RuleSourceTest, WithoutAnAccountSubscriptionTheFirstStoredOneDecides) {
  slot.replace(policy_with("client"));
  store(subscription("10", {"101"}, simple_rules(), "https://a.example/sub"));
  AirportRules none;
  store(subscription("9", {"91"}, none, "https://b.example/sub"));
  auto state = rule_source_state(env, std::nullopt).value();  // "10" sorts before "9"
  EXPECT_TRUE(state.airport_available);
  // Usable operator rules do not switch the source by themselves; the policy's default still
  // holds.
  EXPECT_EQ(state.source, "client");
}

// Subscription "2" has usable rules and "3" has none, so one policy can show both a granted and a
// refused choice.
TEST_F(RuleSourceTest, SelectChecksLockSourceAndAvailabilityBeforeStoring) {
  store(subscription("2", {"21"}, simple_rules()));
  AirportRules none;
  store(subscription("3", {"31"}, none, "https://b.example/sub"));

  slot.replace(policy_with("client", false));
  // Locked comes before the source is even looked at.
  EXPECT_EQ(select_rule_source(env, "nonsense", std::nullopt).error().text, kRuleSourceLockedText);

  slot.replace(policy_with("client"));
  EXPECT_EQ(select_rule_source(env, "Client", std::nullopt).error().text, kRuleSourceInvalidText);
  // The two refusals differ: no subscription holds line "99", while line "31" is held by one whose
  // rules are empty.
  EXPECT_EQ(select_rule_source(env, "airport", "99").error().text, kNoAirportRulesText);
  EXPECT_EQ(select_rule_source(env, "airport", "31").error().text, kNoRulesText);
  // None of the refusals above created the file.
  EXPECT_EQ(stored(), "<none>");

  auto airport = select_rule_source(env, "airport", "21");
  ASSERT_TRUE(airport) << airport.error().text;
  EXPECT_EQ(airport->source, "airport");
  // The policy's default is stored beside the choice; effective_rule_source later compares it with
  // the current one.
  EXPECT_EQ(stored(), R"({"source":"airport","defaultSource":"client"})");

  // A refused choice leaves the stored one in place.
  EXPECT_FALSE(select_rule_source(env, "airport", "31"));
  EXPECT_EQ(stored(), R"({"source":"airport","defaultSource":"client"})");

  // "client" needs no operator rules.
  auto client = select_rule_source(env, "client", "99");
  ASSERT_TRUE(client) << client.error().text;
  EXPECT_EQ(client->source, "client");
  EXPECT_EQ(stored(), R"({"source":"client","defaultSource":"client"})");
  // A successful save must leave no helper file in the data directory either.
  EXPECT_TRUE(strays().empty());
}

// Forces the write itself to fail after all checks have passed.
TEST_F(RuleSourceTest, AFailedSaveLeavesNoTemporaryFile) {
  slot.replace(policy_with("client"));
  // A directory in the file's place cannot be renamed over.
  ASSERT_TRUE(storage::create_private_dirs(preference_file()));
  // The caller gets the general save text, not the detail of the failed rename.
  EXPECT_EQ(select_rule_source(env, "client", std::nullopt).error().text, kRuleSettingsSaveText);
  EXPECT_TRUE(strays().empty());
}

// The link points at a file outside the data directory. Afterwards the link must be gone and the
// file it pointed at unchanged.
TEST_F(RuleSourceTest, ALinkInTheFilesPlaceIsReplacedNotFollowed) {
  slot.replace(policy_with("client"));
  ASSERT_TRUE(storage::create_private_dirs(data_dir()));
  const fs::path outside = tmp.path() / "outside.txt";
  { std::ofstream(outside) << "keep"; }
  fs::create_symlink(outside, preference_file());
  ASSERT_TRUE(select_rule_source(env, "client", std::nullopt));
  EXPECT_FALSE(fs::is_symlink(preference_file()));
  EXPECT_EQ(storage::read_file_nofollow(outside).value(), "keep");
}

// ---- apply_rule_source --------------------------------------------------------------------------

class ApplyTest : public testing::RulesFixture {};

// Uses one stored line, "21", and the unknown id "99" to show when the subscriptions matter. The
// first part relies on default settings having route mode "rule".
TEST_F(ApplyTest, PutsTheRulesOfTheEffectiveSourceIntoTheLine) {
  AirportRules rules = simple_rules();
  store(subscription("2", {"21"}, rules));
  settings::Settings s;

  slot.replace(policy_with("airport"));
  auto airport = apply_rule_source(env, "21", line_config(), s);
  ASSERT_TRUE(airport) << airport.error().text;
  EXPECT_EQ(Json::parse(*airport)["rules"],
            Json::parse(R"(["DOMAIN-SUFFIX,example.com,CORVANE","IP-CIDR,10.0.0.0/8,DIRECT,no-resolve","MATCH,DIRECT"])"));
  // With operator rules in force a line without a subscription is an error; it does not quietly
  // get the built-in rules.
  EXPECT_EQ(apply_rule_source(env, "99", line_config(), s).error().text, kNoSubscriptionRulesText);

  // The built-in rules when the source is "client", and in every route mode but "rule".
  slot.replace(policy_with("client"));
  // The same unknown id now succeeds, because the client path never looks at the subscriptions.
  auto client = apply_rule_source(env, "99", line_config(), s);
  ASSERT_TRUE(client) << client.error().text;
  EXPECT_TRUE(Json::parse(*client)["rule-providers"].contains("corvane-local-ips"));
  slot.replace(policy_with("airport"));
  s.route_mode = "global";
  auto global = apply_rule_source(env, "99", line_config(), s);
  ASSERT_TRUE(global) << global.error().text;
  // The source is still "airport", yet global mode yields a single catch-all rule and none of the
  // operator's.
  EXPECT_EQ(Json::parse(*global)["rules"], Json::parse(R"(["MATCH,CORVANE"])"));

  slot.replace(policy_with("airport"));
  s.route_mode = "rule";
  // A slot that was never filled: the policy error must come even though line "21" has usable
  // rules.
  PolicySlot empty;
  RulesEnv unloaded{.paths = paths, .refresh_address = testing::kRefresh, .policy = empty, .account_client = {}};
  EXPECT_EQ(apply_rule_source(unloaded, "21", line_config(), s).error().text, "连接策略尚未加载，请稍后重试");
}

}  // namespace
}  // namespace lines
