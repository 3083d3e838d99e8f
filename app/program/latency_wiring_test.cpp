// Latency tests and the subscription commands on the program as wired: the account's lines
// fetched from the operator stand-in, saved (each tested by the kernel), listed, measured in a
// batch, and connected with automatic selection, which picks the line with the lowest latency.
#include <stdlib.h>

#include <future>
#include <sstream>
#include <thread>

#include <gtest/gtest.h>
#include <yaml-cpp/yaml.h>

#include "app/e2e/operator_standin.h"
#include "app/exit.h"
#include "app/program/service_test_support.h"
#include "app/program/services.h"
#include "app/program/testing/wired_program.h"
#include "app/program/testing/standin_run.h"
#include "base/testing/test_ports.h"
#include "base/url.h"
#include "engine/network_owner.h"
#include "engine/run_constants.h"
#include "engine/test_kernel.h"
#include "lines/connection_policy.h"
#include "operator/constants.h"
#include "platform/shell/headless_shell.h"
#include "storage/atomic_file.h"
#include "transport/https_client.h"

namespace program {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using nlohmann::json;

// A YAML value as the front end's reader turns it into JSON: plain scalars that read as booleans
// or numbers become those, everything else text.
json to_json(const YAML::Node& node) {
  if (node.IsMap()) {
    json out = json::object();
    for (const auto& item : node) out[item.first.as<std::string>()] = to_json(item.second);
    return out;
  }
  if (node.IsSequence()) {
    json out = json::array();
    for (const auto& item : node) out.push_back(to_json(item));
    return out;
  }
  if (node.IsNull()) return nullptr;
  const std::string text = node.as<std::string>();
  if (node.Tag() != "!") {
    if (text == "true") return true;
    if (text == "false") return false;
    if (!text.empty() && text.find_first_not_of("0123456789") == std::string::npos && text.size() < 10)
      return std::stoll(text);
  }
  return text;
}

// The lines of a subscription document, as the front end hands them to `subscription_save`.
json nodes_of(const std::string& document) {
  json nodes = json::array();
  for (const auto& proxy : YAML::Load(document)["proxies"]) {
    json p = to_json(proxy);
    json node{{"name", p["name"]}, {"protocol", p["type"]}, {"server", p.value("server", "")},
              {"port", p.value("port", 0)}};
    for (const char* key : {"name", "type", "server", "port"}) p.erase(key);
    node["parameters"] = p;
    nodes.push_back(node);
  }
  return nodes;
}

// The operator's rules of a subscription document, as the front end hands them to
// `subscription_save`: the rule lines, and the groups' names as their targets.
json airport_rules_of(const std::string& document) {
  const YAML::Node doc = YAML::Load(document);
  json rules = json::array();
  for (const auto& rule : doc["rules"]) rules.push_back(rule.as<std::string>());
  json targets = json::array();
  for (const auto& group : doc["proxy-groups"]) targets.push_back(group["name"].as<std::string>());
  return json{{"rules", rules}, {"targets", targets}};
}

class LatencyWiring : public testing::WiredProgram {
 protected:
  void SetUp() override {
    base::ignore_sigpipe();
    if (auto reason = e2e::standin_unavailable_reason()) GTEST_SKIP() << reason->c_str();
    testing::ship_service_components(install_.paths);
    if (!hold_client_port()) GTEST_SKIP() << "the client's port 18888 is taken on this machine";
    ASSERT_TRUE(testing::start_operator_standin(install_.root.path(), standin_, control_));

    patience_ = 90s;
    configure(make_services(OperatorTarget{standin_->origin(), standin_->ca_file()}));
    ASSERT_TRUE(start(8));
  }
  void TearDown() override {
    quit();
    services_.reset();
    testing::stop_operator_standin(standin_);
  }
  // What a test sets up on the services before the program starts.
  virtual void configure(ProgramServices&) {}

  fs::path control_;
  std::unique_ptr<e2e::OperatorStandIn> standin_;
};

TEST_F(LatencyWiring, FetchedLinesAreSavedTestedAndAutomaticPicksTheFastest) {
  auto signed_in = account("login", json{{"email", "demo@lanfan.example"}, {"password", "LanfanDemo2026"}});
  ASSERT_TRUE(signed_in) << signed_in.error().text;
  auto config = account("config");
  ASSERT_TRUE(config) << config.error().text;
  auto content = account("subscription-content");
  ASSERT_TRUE(content) << content.error().text;
  const json nodes = nodes_of(content->value("text", ""));
  ASSERT_GT(nodes.size(), 4u);

  const json rules = airport_rules_of(content->value("text", ""));
  ASSERT_NE(rules["rules"].dump().find("GEOIP,LAN"), std::string::npos) << rules.dump();
  // The CN list as an earlier download left it in the GEOIP cache.
  const auto now_s = [] {
    return std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch()).count();
  };
  const fs::path geoip = install_.root.path() / "data" / "geoip";
  ASSERT_TRUE(storage::create_private_dirs(geoip));
  ASSERT_TRUE(storage::write_file_atomic(geoip / "CN.json",
                                         json{{"cidrs", {"1.0.1.0/24", "1.0.2.0/23"}}, {"updatedAt", now_s()}}.dump()));

  const std::string refresh = std::string(op::kDefaultApiOrigin) + "/api/client/subscription/refresh";
  auto saved = call("subscription_save",
                    json{{"name", "岚帆加速器"}, {"url", refresh}, {"nodes", nodes}, {"airportRules", rules}});
  ASSERT_TRUE(saved) << saved.error().text;
  auto listed = call("subscriptions_list");
  ASSERT_TRUE(listed) << listed.error().text;
  ASSERT_EQ(listed->size(), 1u);
  EXPECT_EQ((*listed)[0]["account"], true);
  EXPECT_EQ((*listed)[0]["id"], *saved);
  EXPECT_EQ((*listed)[0]["count"], nodes.size());
  EXPECT_EQ((*listed)[0]["routeRevision"], 1);
  EXPECT_EQ((*listed)[0]["ruleStatus"], "available") << listed->dump();

  // A refresh with the same delivery keeps the ids and the revision, also once the clock has
  // moved on (the built-in LAN list is filled in anew at every save).
  const std::int64_t first_saved = (*listed)[0]["updatedAt"];
  for (auto deadline = std::chrono::steady_clock::now() + 10s;
       now_s() <= first_saved && std::chrono::steady_clock::now() < deadline;)
    std::this_thread::sleep_for(20ms);
  ASSERT_GT(now_s(), first_saved);
  auto again = call("subscription_save", json{{"id", *saved}, {"name", "岚帆加速器"}, {"nodes", nodes}, {"airportRules", rules}});
  ASSERT_TRUE(again) << again.error().text;
  auto relisted = call("subscriptions_list");
  ASSERT_TRUE(relisted);
  EXPECT_GT((*relisted)[0]["updatedAt"].get<std::int64_t>(), first_saved);
  EXPECT_EQ((*relisted)[0]["routeRevision"], 1);

  // Each usable line gets a delay of its own; the SOCKS5 line is the fastest.
  auto usable = call("nodes_list");
  ASSERT_TRUE(usable) << usable.error().text;
  ASSERT_GT(usable->size(), 3u);
  json delays = json::object();
  std::string fastest;
  int next = 200;
  for (const auto& line : *usable) {
    const std::string id = line["id"];
    if (line["protocol"] == "socks5") {
      delays[id] = 40;
      fastest = id;
    } else {
      delays[id] = next++;
    }
  }
  ASSERT_FALSE(fastest.empty());
  ASSERT_TRUE(storage::write_file_atomic(control_, json{{"proxy_delay_ms", delays}}.dump()));

  auto batch = call("latency_batch_begin", json{{"mode", "quick"}});
  ASSERT_TRUE(batch) << batch.error().text;
  EXPECT_EQ((*batch)["ttl_ms"], 30000);
  for (const auto& line : *usable) {
    auto result = call("latency_batch_node", json{{"batchId", (*batch)["id"]}, {"id", line["id"]}});
    ASSERT_TRUE(result) << result.error().text;
    EXPECT_EQ((*result)["status"], "success") << result->dump();
    EXPECT_EQ((*result)["delayMs"], delays[line["id"].get<std::string>()]) << result->dump();
  }
  auto best = call("node_auto_latency");
  ASSERT_TRUE(best) << best.error().text;
  EXPECT_EQ(*best, 40);

  auto connected = call("node_connect", json{{"id", "automatic"}, {"systemProxy", false}});
  ASSERT_TRUE(connected) << connected.error().text;
  // The running kernel's own checks of the url-test group pick the fastest line.
  json current;
  for (int i = 0; i < 200; ++i) {
    auto answer = call("node_current");
    ASSERT_TRUE(answer) << answer.error().text;
    current = *answer;
    if (current.is_object() && current.value("id", "") == fastest) break;
    std::this_thread::sleep_for(50ms);
  }
  ASSERT_TRUE(current.is_object()) << current.dump();
  EXPECT_EQ(current["id"], fastest);

  // With the user's kernel running, a test goes through it and starts no test kernel.
  auto through_user = call("node_latency", json{{"id", fastest}});
  ASSERT_TRUE(through_user) << through_user.error().text;
  EXPECT_EQ((*through_user)["delayMs"], 40);
  std::error_code ec;
  const fs::path latency = install_.root.path() / "cache" / "latency";
  for (const auto& entry : fs::directory_iterator(latency, ec)) ADD_FAILURE() << "left behind: " << entry.path();

  // Cancelling latency tests retires the current batch: its id answers no more.
  auto live = call("latency_batch_begin");
  ASSERT_TRUE(live) << live.error().text;
  auto before = call("latency_batch_node", json{{"batchId", (*live)["id"]}, {"id", fastest}});
  ASSERT_TRUE(before) << before.error().text;
  auto cancelled = call("latency_cancel");
  ASSERT_TRUE(cancelled) << cancelled.error().text;
  EXPECT_TRUE(cancelled->is_null());
  auto gone = call("latency_batch_node", json{{"batchId", (*live)["id"]}, {"id", fastest}});
  ASSERT_FALSE(gone);
  EXPECT_EQ(gone.error().text, "测速批次已失效");

  auto stopped = call("core_stop");
  ASSERT_TRUE(stopped) << stopped.error().text;
}

// The local run's addresses point the program at the operator stand-in: each latency test fetches
// the stand-in's check through the line itself (no scripted delay), and the operator's GEOIP rules
// get their lists from the stand-in.
class LocalRunWiring : public LatencyWiring {
 protected:
  void configure(ProgramServices& services) override {
    services.set_stand_in_addresses(StandInAddresses{
        "http://127.0.0.1:" + std::to_string(standin_->port()) + "/generate_204", standin_->origin() + "/geoip/"});
  }
  // How many requests for `path` the stand-in answered with `status`.
  std::size_t answered(const std::string& path, int status) {
    auto log = standin_->admin("GET", "/requests");
    EXPECT_TRUE(log) << (log ? "" : log.error().text);
    std::size_t n = 0;
    if (log) {
      for (const auto& entry : *log) n += entry.value("path", "") == path && entry.value("status", 0) == status;
    }
    return n;
  }
};

TEST_F(LocalRunWiring, LatencyTestsFetchTheStandInsCheckAndTheRulesItsGeoipLists) {
  ASSERT_TRUE(account("login", json{{"email", "demo@lanfan.example"}, {"password", "LanfanDemo2026"}}));
  ASSERT_TRUE(account("config"));
  auto content = account("subscription-content");
  ASSERT_TRUE(content) << content.error().text;
  const std::string text = content->value("text", "");
  // The operator's rules as the front end hands them over: the document's rules and group names.
  const YAML::Node document = YAML::Load(text);
  json rules = json::array();
  json targets = json::array();
  for (const auto& rule : document["rules"]) rules.push_back(rule.as<std::string>());
  for (const auto& group : document["proxy-groups"]) targets.push_back(group["name"].as<std::string>());
  ASSERT_NE(rules.dump().find("GEOIP,CN"), std::string::npos) << rules.dump();

  const std::string refresh = std::string(op::kDefaultApiOrigin) + "/api/client/subscription/refresh";
  auto saved = call("subscription_save", json{{"name", "岚帆加速器"}, {"url", refresh}, {"nodes", nodes_of(text)},
                                              {"airportRules", json{{"rules", rules}, {"targets", targets}}}});
  ASSERT_TRUE(saved) << saved.error().text;
  EXPECT_GE(answered("/geoip/cn.list", 200), 1u);

  auto usable = call("nodes_list");
  ASSERT_TRUE(usable) << usable.error().text;
  std::size_t measured = 0;
  for (const auto& line : *usable) {
    if (line["protocol"] != "socks5" && line["protocol"] != "http") continue;
    auto result = call("node_latency", json{{"id", line["id"]}});
    ASSERT_TRUE(result) << result.error().text;
    EXPECT_EQ((*result)["status"], "success") << result->dump();
    EXPECT_GT((*result)["delayMs"].get<int>(), 0) << result->dump();
    ++measured;
  }
  ASSERT_EQ(measured, 2u);
  // One check per test, or two where the kernel times a second request on the same connection.
  EXPECT_GE(answered("/generate_204", 204), measured);
}

}  // namespace
}  // namespace program
