#include "lines/connection_policy.h"

#include <fstream>

#include <gtest/gtest.h>

#include "storage/private_store.h"
#include "platform/fakes/paths_fake.h"
#include "platform/fakes/temp_dir.h"

namespace lines {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;

constexpr const char* kApp = "app_Wq3Ny8Rk_Lt5v-Pd7MsHc2Ez";
constexpr const char* kOrigin = "https://api.example.test";

// Stands in for the advanced settings' DoH check, whose own cases live with it.
base::Status test_doh_check(std::string_view text) {
  if (text.empty()) return {};
  if (text.front() == ' ' || text.back() == ' ') return base::fail("DoH 地址无效");
  if (!text.starts_with("https://")) return base::fail("DoH 必须使用 HTTPS 地址");
  return {};
}

PolicyRules rules() { return PolicyRules{kApp, kOrigin, test_doh_check}; }

json config(json settings) { return json{{"application_id", kApp}, {"settings", std::move(settings)}}; }

TEST(ConnectionPolicy, ClaimsTakeDefaultsForAbsentOrMistypedMembers) {
  auto empty = parse_policy_claims(config(json::object()), rules());
  ASSERT_TRUE(empty) << empty.error().text;
  EXPECT_EQ(*empty, Policy{});
  EXPECT_EQ(write_connection_policy(*empty),
            R"({"doh_url":"","allow_rule_source_change":true,"rule_source":"client","default_mode":"rule",)"
            R"("allow_mode_change":true,"allow_system_proxy":true,"allow_tun":false})");

  auto mixed = parse_policy_claims(config({{"default_mode", 5},
                                           {"rule_source", ""},
                                           {"allow_tun", "true"},
                                           {"allow_system_proxy", nullptr},
                                           {"allow_mode_change", false},
                                           {"doh_url", "https://dns.example/dns-query"},
                                           {"logo", "ignored"}}),
                                   rules());
  ASSERT_TRUE(mixed) << mixed.error().text;
  EXPECT_EQ(mixed->default_mode, "rule");
  EXPECT_EQ(mixed->rule_source, "");
  EXPECT_FALSE(mixed->allow_tun);
  EXPECT_TRUE(mixed->allow_system_proxy);
  EXPECT_FALSE(mixed->allow_mode_change);
  EXPECT_EQ(mixed->doh_url, "https://dns.example/dns-query");
}

TEST(ConnectionPolicy, ClaimsRefusedInCheckOrder) {
  struct Case {
    json config;
    std::string text;
  };
  const std::vector<Case> cases = {
      {json::array(), "客户端与服务配置不匹配"},
      {json{{"settings", json::object()}}, "客户端与服务配置不匹配"},
      {json{{"application_id", "app_other"}, {"settings", json::object()}}, "客户端与服务配置不匹配"},
      {json{{"application_id", kApp}}, "连接策略无效"},
      {json{{"application_id", kApp}, {"settings", json::array()}}, "连接策略无效"},
      {config({{"default_mode", ""}}), "默认连接模式无效"},
      {config({{"default_mode", "Rule"}, {"rule_source", "bad"}}), "默认连接模式无效"},
      {config({{"rule_source", "operator"}}), "规则来源无效"},
      {config({{"doh_url", nullptr}}), "DoH 地址无效"},
      {config({{"doh_url", 5}}), "DoH 地址无效"},
      {config({{"doh_url", " https://dns.example/dns-query"}}), "DoH 地址无效"},
      {config({{"doh_url", "http://dns.example/dns-query"}}), "DoH 必须使用 HTTPS 地址"},
  };
  for (const auto& c : cases) {
    auto parsed = parse_policy_claims(c.config, rules());
    ASSERT_FALSE(parsed) << c.config.dump();
    EXPECT_EQ(parsed.error().text, c.text) << c.config.dump();
  }
}

TEST(ConnectionPolicy, OnlyOpenTunOrSystemEntrancesPass) {
  Policy all;
  all.allow_tun = true;
  all.allow_system_proxy = true;
  Policy none;
  none.allow_system_proxy = false;
  EXPECT_TRUE(check_mode_allowed(all, "tun"));
  EXPECT_TRUE(check_mode_allowed(all, "system"));
  for (const char* mode : {"direct", "", "TUN", "System", "rule"}) {
    auto refused = check_mode_allowed(all, mode);
    ASSERT_FALSE(refused) << mode;
    EXPECT_EQ(refused.error().text, "此连接入口已被管理员关闭");
  }
  EXPECT_FALSE(check_mode_allowed(none, "tun"));
  EXPECT_FALSE(check_mode_allowed(none, "system"));
}

class PolicyCacheTest : public ::testing::Test {
 protected:
  fs::path logical() { return *connection_policy_path(paths_, kApp); }
  void store(const std::string& bytes) { ASSERT_TRUE(storage::write_private_cache(logical(), bytes)); }
  std::string cached(const std::string& policy, const std::string& origin = kOrigin) {
    return std::string(R"({"application_id":")") + kApp + R"(","origin":")" + origin + R"(","policy":)" + policy + "}";
  }
  static constexpr const char* kStoredPolicy =
      R"({"doh_url":"","allow_rule_source_change":false,"rule_source":"airport","default_mode":"global",)"
      R"("allow_mode_change":false,"allow_system_proxy":true,"allow_tun":true})";

  platform::TempDir tmp_;
  platform::FakePaths paths_{tmp_.path()};
  PolicySlot slot_;
};

TEST_F(PolicyCacheTest, NoCacheFileLeavesTheSlotEmpty) {
  auto loaded = load_connection_policy(slot_, paths_, rules());
  ASSERT_TRUE(loaded) << loaded.error().text;
  EXPECT_FALSE(*loaded);
  auto current = current_connection_policy(slot_);
  ASSERT_FALSE(current);
  EXPECT_EQ(current.error().text, "连接策略尚未加载，请稍后重试");

  // A plain file of the name without its encrypted form is not a cache.
  std::ofstream(logical()) << cached(kStoredPolicy);
  loaded = load_connection_policy(slot_, paths_, rules());
  ASSERT_TRUE(loaded);
  EXPECT_FALSE(*loaded);
}

TEST_F(PolicyCacheTest, RefreshWritesTheBoundRecordAndALaterLoadKeepsIt) {
  auto refreshed = refresh_connection_policy(slot_, paths_, rules(),
                                             config({{"allow_tun", true}, {"default_mode", "direct"}}));
  ASSERT_TRUE(refreshed) << refreshed.error().text;
  EXPECT_TRUE(fs::exists(tmp_.path() / "data" / (std::string("connection-policy-") + kApp + ".enc")));
  EXPECT_FALSE(fs::exists(logical()));
  auto bytes = storage::read_private_cache(logical());
  ASSERT_TRUE(bytes);
  EXPECT_EQ(*bytes, cached(R"({"doh_url":"","allow_rule_source_change":true,"rule_source":"client",)"
                           R"("default_mode":"direct","allow_mode_change":true,"allow_system_proxy":true,"allow_tun":true})"));

  // A fresh process loads it; deleting the file afterwards changes nothing for this one.
  PolicySlot other;
  auto loaded = load_connection_policy(other, paths_, rules());
  ASSERT_TRUE(loaded && *loaded);
  EXPECT_TRUE((*loaded)->allow_tun);
  fs::remove(storage::private_cache_stored_path(logical()));
  loaded = load_connection_policy(other, paths_, rules());
  ASSERT_TRUE(loaded && *loaded);
  EXPECT_EQ((*loaded)->default_mode, "direct");
}

TEST_F(PolicyCacheTest, RefusedRefreshKeepsFileAndSlot) {
  ASSERT_TRUE(refresh_connection_policy(slot_, paths_, rules(), config({{"allow_tun", true}})));
  auto before = storage::read_private_cache(logical());
  auto refused = refresh_connection_policy(slot_, paths_, rules(), config({{"default_mode", "fast"}}));
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().text, "默认连接模式无效");
  EXPECT_EQ(storage::read_private_cache(logical()), before);
  EXPECT_TRUE(current_connection_policy(slot_)->allow_tun);
}

TEST_F(PolicyCacheTest, DamagedForeignOrTamperedCachesAreRefused) {
  struct Case {
    std::string bytes;
    std::string text;
  };
  const std::string no_tun =
      R"({"doh_url":"","allow_rule_source_change":true,"rule_source":"client","default_mode":"rule",)"
      R"("allow_mode_change":true,"allow_system_proxy":true})";
  const std::vector<Case> cases = {
      {cached(kStoredPolicy, std::string(kOrigin) + "/"), "连接策略缓存绑定不匹配"},
      {cached(kStoredPolicy, "https://api.example.tesu"), "连接策略缓存绑定不匹配"},
      {std::string(R"({"application_id":"app_other","origin":")") + kOrigin + R"(","policy":)" + kStoredPolicy + "}",
       "连接策略缓存绑定不匹配"},
      {cached(no_tun), "连接策略缓存无效"},
      {cached(R"({"doh_url":"","allow_rule_source_change":true,"rule_source":"client","default_mode":"rule",)"
              R"("allow_mode_change":true,"allow_system_proxy":true,"allow_tun":"yes"})"),
       "连接策略缓存无效"},
      {cached(kStoredPolicy) + " x", "连接策略缓存无效"},
      {R"({"application_id":"a","application_id":"b"})", "连接策略缓存无效"},
      {"[]", "连接策略缓存无效"},
      {cached(R"({"doh_url":"","allow_rule_source_change":true,"rule_source":"client","default_mode":"fast",)"
              R"("allow_mode_change":true,"allow_system_proxy":true,"allow_tun":true})"),
       "默认连接模式无效"},
      {cached(R"({"doh_url":"http://x/dns","allow_rule_source_change":true,"rule_source":"client",)"
              R"("default_mode":"rule","allow_mode_change":true,"allow_system_proxy":true,"allow_tun":true})"),
       "DoH 必须使用 HTTPS 地址"},
  };
  for (const auto& c : cases) {
    store(c.bytes);
    auto loaded = load_connection_policy(slot_, paths_, rules());
    ASSERT_FALSE(loaded) << c.bytes;
    EXPECT_EQ(loaded.error().text, c.text) << c.bytes;
    EXPECT_FALSE(slot_.get());
  }

  // Unknown members are skipped; trailing white space is fine.
  store(cached(R"({"doh_url":"","allow_rule_source_change":false,"rule_source":"airport","default_mode":"global",)"
               R"("allow_mode_change":false,"allow_system_proxy":true,"allow_tun":true,"extra":1})") +
        " \n");
  auto loaded = load_connection_policy(slot_, paths_, rules());
  ASSERT_TRUE(loaded && *loaded) << (loaded ? "none" : loaded.error().text);
  EXPECT_EQ((*loaded)->rule_source, "airport");

  // Bytes that do not decrypt.
  PolicySlot fresh;
  std::ofstream(storage::private_cache_stored_path(logical()), std::ios::binary | std::ios::trunc) << "QNP1garbage-garbage-garbage";
  auto unreadable = load_connection_policy(fresh, paths_, rules());
  ASSERT_FALSE(unreadable);
  EXPECT_EQ(unreadable.error().text, "连接策略缓存不可用");
}

TEST_F(PolicyCacheTest, LoadNeverOverwritesAFresherPolicy) {
  Policy fresher;
  fresher.default_mode = "global";
  EXPECT_EQ(slot_.fill_if_empty(fresher), fresher);
  EXPECT_EQ(slot_.fill_if_empty(Policy{}), fresher);
}

TEST_F(PolicyCacheTest, UnavailableDataDirectory) {
  platform::FakePaths blocked{tmp_.path() / "file"};
  std::ofstream(tmp_.path() / "file") << "x";
  auto path = connection_policy_path(blocked, kApp);
  ASSERT_FALSE(path);
  EXPECT_EQ(path.error().text, "连接策略目录不可用");
}

}  // namespace
}  // namespace lines
