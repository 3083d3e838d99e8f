// The account commands against the real operator stand-in: sign-up with an e-mailed code, the
// account, the client configuration and the sealed subscription content, through the dispatcher,
// the request pipeline, libcurl and TLS, with the stand-in's test authority trusted the way the
// local run trusts it.
#include <chrono>
#include <future>
#include <set>

#include <gtest/gtest.h>
#include <yaml-cpp/yaml.h>

#include "app/commands_account.h"
#include "app/e2e/operator_standin.h"
#include "app/testing/account_client.h"
#include "base/json.h"
#include "operator/constants.h"
#include "operator/network_routes.h"
#include "storage/private_store.h"
#include "platform/fakes/paths_fake.h"
#include "platform/fakes/system_programs_fake.h"
#include "platform/fakes/temp_dir.h"
#include "platform/shell/headless_shell.h"
#include "settings/advanced_settings.h"
#include "settings/maintenance_commands.h"
#include "settings/proxy_sync.h"

namespace app {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using nlohmann::json;

const std::string kApp(op::kApplicationId);
constexpr auto kCommandLimit = 60s;

// One client backend whose operator client trusts the stand-in's authority as the local run's
// build does.
struct Client : testing::AccountClient {
  Client(const platform::Paths& paths, const std::string& origin, const fs::path& trust_file)
      : AccountClient(paths, origin, trust_file, 5s, kCommandLimit) {}
};

class OperatorEndToEndTest : public ::testing::Test {
 protected:
  void SetUp() override {
    base::ignore_sigpipe();
    if (auto reason = e2e::standin_unavailable_reason()) GTEST_SKIP() << reason->c_str();
    auto started = e2e::OperatorStandIn::start(tmp_.path() / "operator");
    ASSERT_TRUE(started) << started.error().text;
    standin_ = std::move(*started);
    // The same check of the authority file that the local run's build makes.
    auto trust = transport::read_trust_file(standin_->ca_file());
    ASSERT_TRUE(trust) << trust.error().text;
    client_ = std::make_unique<Client>(paths_, standin_->origin(), *trust);
  }

  void TearDown() override {
    client_.reset();  // its heartbeat threads end before the server does
    if (!standin_) return;
    const int port = standin_->port();
    auto stopped = standin_->stop();
    ASSERT_TRUE(stopped) << stopped.error().text;
    EXPECT_EQ(stopped->code, std::optional<int>(0));
    EXPECT_TRUE(e2e::loopback_port_closed(port));
    standin_.reset();
  }

  // The code the stand-in e-mailed to `email` last.
  std::string mailed_code(const std::string& email) {
    auto mail = standin_->admin("GET", "/mail");
    EXPECT_TRUE(mail) << mail.error().text;
    std::string code;
    if (mail)
      for (const auto& message : *mail)
        if (message.value("to", "") == email) code = message.value("code", "");
    return code;
  }

  platform::TempDir tmp_;
  platform::FakePaths paths_{tmp_.path()};
  std::unique_ptr<e2e::OperatorStandIn> standin_;
  std::unique_ptr<Client> client_;
};

TEST_F(OperatorEndToEndTest, SignUpWithMailedCodeThenAccountAndConfiguration) {
  const std::string email = "e2e-new@lanfan.example";
  auto sent = client_->account_request("email-code", json{{"email", email}});
  ASSERT_TRUE(sent) << sent.error().text;
  const std::string code = mailed_code(email);
  ASSERT_EQ(code.size(), 6u);

  // A wrong code is the operator's own refusal, and leaves the client signed out.
  const std::string wrong = code == "000000" ? "000001" : "000000";
  auto refused = client_->account_request("register", json{{"email", email}, {"password", "E2ePassword2026"},
                                                           {"email_code", wrong}});
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().text, "邮箱验证码有误");
  auto before = client_->account_request("me");
  ASSERT_FALSE(before);

  auto signed_up = client_->account_request(
      "register", json{{"email", email}, {"password", "E2ePassword2026"}, {"email_code", code}, {"remember", true}});
  ASSERT_TRUE(signed_up) << signed_up.error().text;
  EXPECT_EQ(signed_up->value("authenticated", false), true);

  auto me = client_->account_request("me");
  ASSERT_TRUE(me) << me.error().text;
  EXPECT_EQ(me->value("email", ""), email);
  EXPECT_TRUE(me->contains("plan_id"));
  EXPECT_FALSE(me->contains("access_token"));

  auto config = client_->account_request("config");
  ASSERT_TRUE(config) << config.error().text;
  EXPECT_EQ(config->value("application_id", ""), kApp);
  EXPECT_EQ((*config)["settings"].value("name", ""), "岚帆加速器");

  // After sign-in the client asked for the entrance key and then read the stand-in's signed
  // entrance document: it keeps it, pinned to the key the stand-in published.
  auto dir = client_->account.account_dir();
  ASSERT_TRUE(dir) << dir.error().text;
  auto stored = storage::read_private_cache(*dir / op::kNetworkEntrancesCache);
  ASSERT_TRUE(stored) << stored.error().text;
  auto document = base::json::parse(*stored);
  ASSERT_TRUE(document) << document.error().text;
  auto published = standin_->entrance_public_key();
  ASSERT_TRUE(published) << published.error().text;
  EXPECT_EQ(document->value("public_key", ""), *published);

  auto gateway = client_->call("account_gateway");
  ASSERT_TRUE(gateway) << gateway.error().text;
  EXPECT_EQ(*gateway, json(standin_->origin()));

  // The new account has no plan yet: the operator refuses its subscription content.
  auto content = client_->account_request("subscription-content");
  ASSERT_FALSE(content);
  EXPECT_EQ(content.error().text, "当前账号没有可用套餐，请先购买套餐");
}

TEST_F(OperatorEndToEndTest, SealedSubscriptionContentOpensInTheClient) {
  auto signed_in = client_->account_request(
      "login", json{{"email", "demo@lanfan.example"}, {"password", "LanfanDemo2026"}});
  ASSERT_TRUE(signed_in) << signed_in.error().text;

  auto content = client_->account_request("subscription-content");
  ASSERT_TRUE(content) << content.error().text;
  EXPECT_EQ(content->value("format", ""), "mihomo");
  EXPECT_NE(content->value("usage", ""), "");
  const std::string text = content->value("text", "");
  ASSERT_FALSE(text.empty());

  // The opened plaintext is the stand-in's Clash document: lines of several protocols, policy
  // groups and the operator's rules.
  YAML::Node doc = YAML::Load(text);
  ASSERT_TRUE(doc["proxies"].IsSequence());
  std::set<std::string> types;
  for (const auto& proxy : doc["proxies"]) types.insert(proxy["type"].as<std::string>());
  for (const char* type : {"http", "socks5", "vmess", "trojan", "ss", "vless", "hysteria2"})
    EXPECT_TRUE(types.contains(type)) << type;
  ASSERT_TRUE(doc["proxy-groups"].IsSequence());
  EXPECT_GT(doc["proxy-groups"].size(), 0u);
  ASSERT_TRUE(doc["rules"].IsSequence());
  EXPECT_EQ(doc["rules"][doc["rules"].size() - 1].as<std::string>().rfind("MATCH,", 0), 0u);

  // What crossed the wire was sealed to the key the client sent, never the document itself.
  auto log = standin_->admin("GET", "/requests");
  ASSERT_TRUE(log) << log.error().text;
  const json* refresh = nullptr;
  for (const auto& entry : *log)
    if (entry.value("path", "") == "/api/client/subscription/refresh") refresh = &entry;
  ASSERT_NE(refresh, nullptr) << log->dump();
  EXPECT_EQ(refresh->value("status", 0), 200);
  EXPECT_TRUE((*refresh)["body"].contains("encryption_key")) << refresh->dump();

  // A revoked session reaches the client as the operator's sign-out.
  ASSERT_TRUE(standin_->admin("POST", "/sessions/revoke", json{{"email", "demo@lanfan.example"}, {"mode", "header"}}));
  auto after = client_->account_request("me");
  ASSERT_FALSE(after);
  EXPECT_EQ(after.error().text, "设备已下线，请重新登录");
}

// The operator's built-in upstream proxies arrive sealed to the synchronisation's key, become
// choices beside the user's own, and carry a test request through the stand-in's SOCKS5 proxy.
TEST_F(OperatorEndToEndTest, TheOperatorsBuiltInProxyArrivesSealedAndBecomesSelectable) {
  settings::MaintenanceStore store(paths_, []() -> base::Result<bool> { return false; });
  base::FakeClock clock;
  settings::MaintenanceCommands commands(store, settings::AutostartSwitch{[](bool) -> base::Status { return {}; }},
                                         clock);
  const fs::path trust = standin_->ca_file();
  auto adjust = [trust](transport::HttpsClientSettings& s) { s.test_trust_file = trust; };
  settings::ProxySyncEnv sync{store, [this] { return client_->account.direct_api_origin(); }, adjust};

  auto synced = settings::sync_provider_proxy(sync);
  ASSERT_TRUE(synced) << synced.error().text;
  EXPECT_EQ((*synced)["providerAvailable"], true);
  EXPECT_EQ((*synced)["providerName"], "岚帆内置 HTTP");
  auto entries = commands.proxy_entries();
  ASSERT_TRUE(entries) << entries.error().text;
  ASSERT_EQ(entries->size(), 2u);
  EXPECT_EQ((*entries)[1]["id"], "provider:2");
  EXPECT_EQ((*entries)[1]["protocol"], "SOCKS5");
  EXPECT_EQ((*entries)[1]["displayAddress"], "127.***.***.1");
  EXPECT_EQ((*entries)[1].dump().find("password\":\""), std::string::npos);

  auto chosen = commands.proxy_entry_select("provider:2");
  ASSERT_TRUE(chosen) << chosen.error().text;
  ASSERT_TRUE(commands.proxy_toggle(true));
  const settings::Preferences prefs = *store.load();
  EXPECT_TRUE(prefs.proxy_managed);
  EXPECT_TRUE(prefs.builtin_proxy);
  EXPECT_TRUE(prefs.proxy_url.starts_with("socks5://127.0.0.1:"));

  settings::ProxyProbeCache cache;
  settings::ProxyProbeEnv probe{store, cache, standin_->origin() + "/geoip/cn.list", adjust};
  auto delay = settings::probe_proxy(probe, "provider:2");
  EXPECT_TRUE(delay) << delay.error().text;
}

}  // namespace
}  // namespace app
