#include "app/commands_rules.h"

#include <future>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "storage/atomic_file.h"
#include "lines/local_rules.h"
#include "lines/rules_constants.h"
#include "lines/rules_test_support.h"
#include "platform/shell/headless_shell.h"

namespace app {
namespace {

using namespace std::chrono_literals;
using nlohmann::json;
using lines::testing::policy_with;
using lines::testing::simple_rules;
using lines::testing::subscription;

// Whether `m` is held, asked from another thread (try_lock on a mutex the caller holds is undefined).
bool held_elsewhere(std::mutex& m) {
  return std::async(std::launch::async, [&m] {
    if (!m.try_lock()) return true;
    m.unlock();
    return false;
  }).get();
}

class RulesCommandsTest : public lines::testing::RulesFixture {
 protected:
  RulesCommandsTest() {
    register_rules_commands(dispatcher_, RulesCommandDeps{env, runtime_, gate_, engine_lock_,
                                                          [this](const std::string& config) -> base::Status {
                                                            tested_.push_back(config);
                                                            locks_held_ = held_elsewhere(gate_) &&
                                                                          held_elsewhere(engine_lock_);
                                                            return kernel_test(config);
                                                          }});
  }

  base::Status kernel_test(const std::string& config) {
    auto accepted = lines::testing::kernel_accepts(config, tmp.path() / "kernel");
    if (accepted && !*accepted) return base::fail("配置校验失败，请检查线路参数");
    return {};
  }

  CommandResult call(const std::string& name, json args = json::object()) {
    auto settled = std::make_shared<std::promise<CommandResult>>();
    auto fut = settled->get_future();
    Invocation inv{name, std::move(args), "main", [settled](CommandResult r) { settled->set_value(std::move(r)); }};
    if (!dispatcher_.dispatch_command(std::move(inv))) return base::fail(not_found_text(name));
    if (fut.wait_for(30s) != std::future_status::ready) return base::fail("timed out");
    return fut.get();
  }
  std::string error_of(const CommandResult& r) { return r ? "ok: " + r->dump() : r.error().text; }
  std::string stored_choice() {
    return storage::read_file_nofollow(data_dir() / "rule-source.json").value_or("<none>");
  }

  std::mutex gate_;
  std::mutex engine_lock_;
  std::vector<std::string> tested_;
  bool locks_held_ = false;
  platform::shell::HeadlessShell shell_;
  base::Runtime runtime_{base::Runtime::Options{.workers = 2, .blocking_threads = 1}};
  Dispatcher dispatcher_{shell_, runtime_};
};

TEST_F(RulesCommandsTest, StateAndSelectAnswerTheRuleSourceState) {
  EXPECT_EQ(error_of(call("connection_rules_state")), "连接策略尚未加载，请稍后重试");

  slot.replace(policy_with("client"));
  store(subscription("2", {"21"}, simple_rules()));
  auto state = call("connection_rules_state", {{"nodeId", "21"}});
  ASSERT_TRUE(state) << state.error().text;
  EXPECT_EQ(*state, json({{"source", "client"},
                          {"defaultSource", "client"},
                          {"allowChange", true},
                          {"airportAvailable", true},
                          {"airportMessage", "机场分流规则已通过校验"},
                          {"airportRuleCount", 3},
                          {"clientRuleCount", lines::client_rule_count()}}));

  auto chosen = call("connection_rules_select", {{"source", "airport"}, {"nodeId", "21"}});
  ASSERT_TRUE(chosen) << chosen.error().text;
  EXPECT_EQ((*chosen)["source"], "airport");
  EXPECT_EQ(stored_choice(), R"({"source":"airport","defaultSource":"client"})");
}

// The operator's rules must pass their check before "airport" can be chosen; the refusal is the
// check's own text and the stored choice stays.
TEST_F(RulesCommandsTest, SelectRefusesAirportRulesThatFailTheirCheck) {
  slot.replace(policy_with("client"));
  lines::AirportRules undownloaded;
  undownloaded.rules = {"GEOIP,CN,DIRECT", "MATCH,DIRECT"};
  store(subscription("3", {"31"}, undownloaded));
  lines::AirportRules kernel_refused = simple_rules();
  kernel_refused.error = "机场规则未通过内核校验";
  store(subscription("4", {"41"}, kernel_refused, "https://b.example/sub"));

  EXPECT_EQ(error_of(call("connection_rules_select", {{"source", "airport"}, {"nodeId", "31"}})),
            "GEOIP 数据尚未下载，请更新订阅");
  EXPECT_EQ(error_of(call("connection_rules_select", {{"source", "airport"}, {"nodeId", "41"}})),
            "机场规则未通过内核校验");
  EXPECT_EQ(error_of(call("connection_rules_select", {{"source", "airport"}})), "GEOIP 数据尚未下载，请更新订阅");
  EXPECT_EQ(stored_choice(), "<none>");
  EXPECT_EQ(error_of(call("connection_rules_select", {{"source", "Airport"}})), "规则来源无效");

  slot.replace(policy_with("client", false));
  EXPECT_EQ(error_of(call("connection_rules_select", {{"source", "client"}})), "管理员已锁定规则来源");
}

TEST_F(RulesCommandsTest, ValidateTestsTheSourceWithTheKernelAndStoresNothing) {
  store(subscription("2", {"21"}, simple_rules()));
  json sent = {{"routeMode", "global"},
               {"rules", json::array({{{"kind", "domain"}, {"value", "a.example"}, {"action", "direct"}},
                                      {{"kind", "suffix"}, {"value", "b.example"}, {"action", "proxy"}},
                                      {{"kind", "keyword"}, {"value", "ads"}, {"action", "reject"}}})}};

  // The policy is not consulted: a locked user may still test, even before a policy arrives.
  auto client = call("connection_rules_validate", {{"source", "client"}, {"settings", sent}});
  ASSERT_TRUE(client) << client.error().text;
  EXPECT_EQ(*client, fmt::format("客户端规则校验通过 · {} 条", lines::client_rule_count() + 3));
  ASSERT_EQ(tested_.size(), 1u);
  EXPECT_TRUE(locks_held_);
  const json config = json::parse(tested_.back());
  EXPECT_EQ(config["mode"], "rule");  // tested as it routes, whatever mode was sent
  EXPECT_EQ(config["rules"][0], "DOMAIN,a.example,DIRECT");
  EXPECT_TRUE(config["rule-providers"].contains("corvane-proxy-domains"));

  auto airport = call("connection_rules_validate", {{"source", "airport"}, {"nodeId", "21"}, {"settings", sent}});
  ASSERT_TRUE(airport) << airport.error().text;
  EXPECT_EQ(*airport, "机场规则校验通过 · 3 条");
  EXPECT_EQ(json::parse(tested_.back())["rules"].back(), "MATCH,DIRECT");

  EXPECT_EQ(stored_choice(), "<none>");
  EXPECT_FALSE(std::filesystem::exists(data_dir() / "advanced.json"));
}

TEST_F(RulesCommandsTest, ValidateRefusesBeforeTheKernelRuns) {
  json ok = json::object();
  EXPECT_EQ(error_of(call("connection_rules_validate", {{"source", "Airport"}, {"settings", ok}})), "规则来源无效");
  EXPECT_EQ(error_of(call("connection_rules_validate", {{"source", "client"}, {"settings", {{"mtu", 100}}}})),
            "MTU 应在 1280–9000 之间");
  EXPECT_EQ(error_of(call("connection_rules_validate", {{"source", "airport"}, {"settings", ok}})),
            "请先更新机场订阅");
  store(subscription("2", {"21"}, simple_rules()));
  EXPECT_EQ(error_of(call("connection_rules_validate", {{"source", "airport"}, {"nodeId", "99"}, {"settings", ok}})),
            "请先更新机场订阅");
  lines::AirportRules undownloaded;
  undownloaded.rules = {"GEOIP,CN,DIRECT", "MATCH,DIRECT"};
  store(subscription("3", {"31"}, undownloaded, "https://b.example/sub"));
  EXPECT_EQ(error_of(call("connection_rules_validate", {{"source", "airport"}, {"nodeId", "31"}, {"settings", ok}})),
            "GEOIP 数据尚未下载，请更新订阅");
  EXPECT_TRUE(tested_.empty());
}

}  // namespace
}  // namespace app
