#pragma once
// What the rule-source tests share: a data directory with stored subscriptions, a policy slot,
// the environment built on them, and the stand-in kernel's configuration test.
#include <chrono>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "base/process.h"
#include "lines/node.h"
#include "lines/rules_env.h"
#include "lines/subscriptions.h"
#include "storage/private_store.h"
#include "platform/fakes/paths_fake.h"
#include "platform/fakes/temp_dir.h"

namespace lines::testing {

inline constexpr const char* kRefresh = "https://api.example.test/api/client/subscription/refresh";

inline Policy policy_with(std::string rule_source, bool allow_change = true, std::string doh = "") {
  Policy policy;
  policy.rule_source = std::move(rule_source);
  policy.allow_rule_source_change = allow_change;
  policy.doh_url = std::move(doh);
  return policy;
}

inline Node socks_line(std::string name = "validation") {
  return Node{std::move(name), "socks5", "127.0.0.1", 1080, Json::object()};
}

// The placeholder line's standalone configuration, the start of every configuration here.
inline std::string line_config() { return build_line_config(socks_line()).value().text; }

inline Subscription subscription(std::string id, std::vector<std::string> entry_ids, AirportRules rules,
                                 std::string url = kRefresh) {
  Subscription s;
  s.id = std::move(id);
  s.name = "订阅";
  s.url = std::move(url);
  s.updated_at = 1'700'000'000;
  for (auto& entry : entry_ids) s.entries.push_back(Entry{std::move(entry), socks_line("线路")});
  s.airport_rules = std::move(rules);
  return s;
}

// Usable operator rules without GEOIP rules, `n` lines in all.
inline AirportRules simple_rules() {
  AirportRules rules;
  rules.rules = {"DOMAIN-SUFFIX,example.com,节点选择", "IP-CIDR,10.0.0.0/8,DIRECT,no-resolve", "MATCH,DIRECT"};
  rules.targets = {"节点选择"};
  return rules;
}

class RulesFixture : public ::testing::Test {
 protected:
  void store(const Subscription& s) {
    auto dir = subscriptions_dir(paths);
    ASSERT_TRUE(dir) << dir.error().text;
    ASSERT_TRUE(storage::write_private_cache(*dir / (s.id + ".json"), write_subscription(s)));
  }
  std::filesystem::path data_dir() const { return paths.data_dir().value(); }

  platform::TempDir tmp;
  platform::FakePaths paths{tmp.path()};
  PolicySlot slot;
  base::FakeClock clock;
  RulesEnv env{.paths = paths, .refresh_address = kRefresh, .policy = slot, .account_client = {},
               .geoip_base = "https://geoip.invalid/lists/", .clock = clock};
};

// Whether the stand-in kernel's configuration test accepts `config`; nullopt when the build has
// no stand-in kernel.
inline std::optional<bool> kernel_accepts(const std::string& config, const std::filesystem::path& home) {
#ifdef PELK_BINARY
  base::ProcessOptions options;
  options.executable = PELK_BINARY;
  options.args = {"-t", "-d", home.string(), "-f", "-"};
  options.stdin_data = config;
  // Far beyond what the stand-in takes on a loaded machine: only a refusal says no.
  options.time_limit = std::chrono::seconds(60);
  auto result = base::run_process(options);
  return result && !result->timed_out && result->status.success();
#else
  (void)config;
  (void)home;
  return std::nullopt;
#endif
}

}  // namespace lines::testing
