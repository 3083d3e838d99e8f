#include "settings/proxy_sync.h"

#include <atomic>
#include <thread>

#include <gtest/gtest.h>

#include "base/testing/connect_proxy.h"
#include "base/testing/test_https_server.h"
#include "storage/private_store.h"
#include "operator/proxy_crypto.h"
#include "platform/fakes/paths_fake.h"
#include "platform/fakes/temp_dir.h"

namespace settings {
namespace {

using nlohmann::json;
using testsupport::ScriptedResponse;
using namespace std::chrono_literals;

std::string query_key(const testsupport::RecordedRequest& request) {
  return request.query.starts_with("key=") ? request.query.substr(4) : std::string();
}

// The operator's answer: the document sealed to the key the request carried.
ScriptedResponse sealed(const testsupport::RecordedRequest& request, const json& document, std::size_t pad_to = 0) {
  auto envelope = op::seal_envelope(query_key(request), op::kSuiteProxy, document.dump());
  if (!envelope) return ScriptedResponse::json(400, R"({"error":{"message":"bad key"}})");
  std::string body = json{{"data", *envelope}}.dump();
  if (body.size() < pad_to) body.append(pad_to - body.size(), ' ');
  return ScriptedResponse::json(200, std::move(body));
}

class ProxySyncTest : public ::testing::Test {
 protected:
  platform::TempDir tmp;
  platform::FakePaths paths{tmp.path()};
  MaintenanceStore store{paths, []() -> base::Result<bool> { return false; }};
  base::FakeClock clock;
  MaintenanceCommands commands{store, AutostartSwitch{[](bool) -> base::Status { return {}; }}, clock};
  testsupport::TestAuthority authority;
  testsupport::TestHttpsServer server{authority};
  std::string origin = server.origin();
  ProxySyncEnv env{store, [this]() -> base::Result<std::string> { return origin; },
                   [this](transport::HttpsClientSettings& s) { s.test_trust_file = authority.ca_file(); }};

  void serve(json document, std::size_t pad_to = 0) {
    server.on("GET", "/api/client/builtin-proxy",
              [document, pad_to](const testsupport::RecordedRequest& r) { return sealed(r, document, pad_to); });
  }
  std::string sync_error() {
    auto r = sync_provider_proxy(env);
    return r ? "answered " + r->dump() : r.error().text;
  }
  bool provider_stored() { return storage::read_private_cache(*store.provider_path()).has_value(); }
};

const json kOffer = {{"id", 1},
                     {"visible", true},
                     {"enabled", true},
                     {"url", "http://203.0.113.1:3128"},
                     {"proxies",
                      {{{"id", 11},
                        {"name", "香港"},
                        {"visible", true},
                        {"enabled", true},
                        {"url", "socks5://203.0.113.2:1080"},
                        {"username", "ou"},
                        {"password", "op"}}}}};

TEST_F(ProxySyncTest, TheOffersArriveSealedAndAreStoredAndApplied) {
  serve(kOffer);
  auto view = sync_provider_proxy(env);
  ASSERT_TRUE(view) << view.error().text;
  const json answer = json::parse(view->dump());
  EXPECT_EQ(answer["providerAvailable"], true);
  EXPECT_EQ(answer["providerName"], "香港");
  EXPECT_EQ(answer.dump().find("op\""), std::string::npos);

  const auto requests = server.requests("GET", "/api/client/builtin-proxy");
  ASSERT_EQ(requests.size(), 1u);
  EXPECT_EQ(query_key(requests[0]).size(), 1622u);
  EXPECT_FALSE(requests[0].header("authorization"));
  EXPECT_FALSE(requests[0].header("x-qentra-platform"));

  auto entries = commands.proxy_entries();
  ASSERT_TRUE(entries);
  ASSERT_EQ(entries->size(), 1u);
  EXPECT_EQ((*entries)[0]["id"], "provider:11");
  ASSERT_TRUE(commands.proxy_entry_select("provider:11"));
  EXPECT_EQ(store.load()->proxy_password, "op");
}

TEST_F(ProxySyncTest, RefusalsChangeNothing) {
  origin = "http://127.0.0.1:" + std::to_string(server.port());
  EXPECT_EQ(sync_error(), kSyncNeedsHttpsText);
  EXPECT_EQ(server.count(), 0u);
  origin = server.origin();

  server.on("GET", "/api/client/builtin-proxy", ScriptedResponse::json(503, "{}"));
  EXPECT_EQ(sync_error(), kSyncStatusText);
  server.on("GET", "/api/client/builtin-proxy", ScriptedResponse::json(200, "not json"));
  EXPECT_EQ(sync_error(), op::kEnvelopeDecryptFailed);
  server.on("GET", "/api/client/builtin-proxy", ScriptedResponse::json(200, R"({"data":{"version":2}})"));
  EXPECT_EQ(sync_error(), op::kEnvelopeDecryptFailed);
  server.on("GET", "/api/client/builtin-proxy", ScriptedResponse::drop());
  EXPECT_EQ(sync_error(), kSyncFetchFailedText);
  serve(json{{"visible", "yes"}});
  EXPECT_EQ(sync_error(), kSyncPolicyInvalidText);
  // Visible and enabled needs an address of its own, whatever its items offer.
  json no_address = kOffer;
  no_address["url"] = "";
  serve(no_address);
  EXPECT_EQ(sync_error(), kProxyUrlInvalidText);
  origin = "https://127.0.0.1:1";
  EXPECT_EQ(sync_error(), kSyncFetchFailedText);

  EXPECT_FALSE(provider_stored());
  EXPECT_FALSE(storage::read_private_cache(*store.preferences_path()).has_value());
}

TEST_F(ProxySyncTest, TheAnswerIsCappedAtOneMebibyte) {
  serve(kOffer, kProviderSyncBodyCapBytes);
  EXPECT_TRUE(sync_provider_proxy(env)) << sync_error();
  serve(kOffer, kProviderSyncBodyCapBytes + 1);
  EXPECT_EQ(sync_error(), kSyncTooLargeText);
}

TEST_F(ProxySyncTest, AWithdrawnOfferSwitchesAnActiveOperatorProxyOff) {
  serve(kOffer);
  ASSERT_TRUE(sync_provider_proxy(env));
  ASSERT_TRUE(commands.proxy_select(true));
  EXPECT_EQ(store.load()->proxy_url, "socks5://203.0.113.2:1080");
  serve(json{{"visible", false}, {"enabled", false}, {"url", ""}});
  auto view = sync_provider_proxy(env);
  ASSERT_TRUE(view) << view.error().text;
  const Preferences prefs = *store.load();
  EXPECT_FALSE(prefs.builtin_proxy);
  EXPECT_FALSE(prefs.proxy_managed);
  EXPECT_EQ(prefs.proxy_url, "");
  EXPECT_TRUE(provider_stored());
}

// The user adds proxies while synchronisations run: every addition and every delivery is kept.
TEST_F(ProxySyncTest, ASynchronisationRacingAUserSaveKeepsBoth) {
  serve(kOffer);
  constexpr int kRounds = 20;
  std::atomic<int> sync_failures{0};
  std::thread syncing([&] {
    for (int i = 0; i < kRounds; ++i)
      if (!sync_provider_proxy(env)) ++sync_failures;
  });
  for (int i = 0; i < kRounds * 2; ++i) {
    clock.advance(1ms);
    auto saved = commands.proxy_entry_save(std::nullopt, "p" + std::to_string(i),
                                           "http://10.0.0." + std::to_string(i + 1) + ":8080", "", "");
    ASSERT_TRUE(saved) << saved.error().text;
    std::this_thread::yield();
  }
  syncing.join();
  EXPECT_EQ(sync_failures.load(), 0);
  const Preferences prefs = *store.load();
  EXPECT_EQ(prefs.custom_proxies.size(), static_cast<std::size_t>(kRounds * 2));
  EXPECT_TRUE(prefs.provider_available);
  EXPECT_EQ(prefs.provider_name, "香港");
}

class ProxyProbeTest : public ProxySyncTest {
 protected:
  ProxyProbeCache cache;
  ProxyProbeEnv probe{store, cache, server.origin() + "/generate_204",
                      [this](transport::HttpsClientSettings& s) { s.test_trust_file = authority.ca_file(); }};

  void SetUp() override {
    server.on("GET", "/generate_204", ScriptedResponse::json(204, ""));
    server.on("GET", "/moved", ScriptedResponse::json(302, "").with_header("Location", "/generate_204"));
  }
  std::string probe_text(const std::string& id) {
    auto r = probe_proxy(probe, id);
    return r ? "ms" : r.error().text;
  }
};

TEST_F(ProxyProbeTest, MeasuresThroughHttpAndSocks5AndReportsARefusedProxy) {
  testsupport::ConnectProxy http;
  testsupport::ConnectProxy socks(testsupport::ConnectProxy::Kind::kSocks5);
  const std::string via_http = json::parse(commands.proxy_entry_save(std::nullopt, "h", http.url(), "", "")->dump())
                                   ["customProxies"][0]["id"];
  clock.advance(1s);
  const std::string via_socks = json::parse(commands.proxy_entry_save(std::nullopt, "s", socks.url(), "", "")->dump())
                                    ["customProxies"][1]["id"];
  for (const std::string& id : {via_http, via_socks}) {
    auto delay = probe_proxy(probe, id);
    ASSERT_TRUE(delay) << id << ": " << delay.error().text;
    EXPECT_GE(*delay, 0);
  }
  EXPECT_EQ(http.tunnels(), std::vector<std::string>{"127.0.0.1:" + std::to_string(server.port())});
  EXPECT_EQ(socks.tunnels(), std::vector<std::string>{"127.0.0.1:" + std::to_string(server.port())});
  EXPECT_EQ(server.count("GET", "/generate_204"), 2u);

  const std::uint16_t closed = http.port();
  http.stop();
  clock.advance(1s);
  const std::string refused = json::parse(commands.proxy_entry_save(std::nullopt, "r", "http://127.0.0.1:" +
                                                                   std::to_string(closed), "", "")->dump())
                                  ["customProxies"][2]["id"];
  EXPECT_EQ(probe_text(refused), kProbeFailedText);
  EXPECT_EQ(probe_text("local:nope"), kProxyMissingText);

  probe.check_url = server.origin() + "/moved";
  EXPECT_EQ(probe_text(via_socks), kProbeFailedText);  // a redirect is not followed
}

TEST_F(ProxyProbeTest, ClientsAreReusedPerUnchangedEntryAndBounded) {
  testsupport::ConnectProxy http;
  const std::string id = json::parse(commands.proxy_entry_save(std::nullopt, "h", http.url(), "u", "p1")->dump())
                             ["customProxies"][0]["id"];
  EXPECT_EQ(probe_text(id), "ms");
  EXPECT_EQ(probe_text(id), "ms");
  EXPECT_EQ(cache.size(), 1u);
  ASSERT_TRUE(commands.proxy_entry_save(id, "h", http.url(), "u", "p2"));
  EXPECT_EQ(probe_text(id), "ms");
  EXPECT_EQ(cache.size(), 2u);
  // The second test of the unchanged entry may reuse the first one's tunnel; the edited entry
  // comes with its new password.
  const auto seen = http.authorizations();
  ASSERT_GE(seen.size(), 2u);
  EXPECT_EQ(seen.front(), "Basic dTpwMQ==");
  EXPECT_EQ(seen.back(), "Basic dTpwMg==");

  int builds = 0;
  auto build = [&]() -> base::Result<std::shared_ptr<transport::HttpsClient>> {
    ++builds;
    return transport::HttpsClient::create({});
  };
  for (int i = 0; i < 33; ++i) ASSERT_TRUE(cache.client_for(proxy_probe_key("u" + std::to_string(i), "", ""), build));
  EXPECT_EQ(cache.size(), kProxyProbeCacheItems);
  EXPECT_EQ(builds, 33);
  ASSERT_TRUE(cache.client_for(proxy_probe_key("u32", "", ""), build));
  EXPECT_EQ(builds, 33);  // still held
  ASSERT_TRUE(cache.client_for(proxy_probe_key("u0", "", ""), build));
  EXPECT_EQ(builds, 34);  // the oldest went first
}

// An operator entry is tested with the credentials of the stored document, which no view shows.
TEST_F(ProxyProbeTest, AnOperatorEntryUsesTheStoredCredentials) {
  testsupport::ConnectProxy http;
  json offer = kOffer;
  offer["proxies"][0]["url"] = http.url();
  serve(offer);
  ASSERT_TRUE(sync_provider_proxy(env));
  EXPECT_EQ(probe_text("provider:11"), "ms");
  EXPECT_EQ(http.authorizations(), std::vector<std::string>{"Basic b3U6b3A="});
}

}  // namespace
}  // namespace settings
