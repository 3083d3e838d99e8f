#include "operator/request_pipeline.h"

#include <stdlib.h>

#include <filesystem>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "base/json.h"
#include "base/testing/connect_proxy.h"
#include "base/testing/test_https_server.h"
#include "operator/constants.h"
#include "operator/entrance_fixtures.h"
#include "storage/private_store.h"
#include "operator/proxy_crypto.h"
#include "operator/saved_login.h"

namespace op {
namespace {

namespace fs = std::filesystem;
using testsupport::ScriptedResponse;
using testsupport::TestHttpsServer;

// The rows of the action table these tests use.
std::optional<AccountAction> test_action(std::string_view name) {
  using M = AccountAction::Method;
  static const std::map<std::string, AccountAction, std::less<>> table = {
      {"me", {"/me", M::kGet, true}},
      {"plans", {"/plans", M::kGet, true}},
      {"devices", {"/devices", M::kGet, true}},
      {"device-revoke", {"/devices", M::kPost, true}},
      {"invite-details", {"/invite/details", M::kGet, true}},
      {"order-check", {"/orders/check", M::kGet, true}},
      {"order-create", {"/orders", M::kPost, true}},
      {"notices", {"/notices", M::kGet, false}},
      {"login", {"/auth/login", M::kPost, false}},
      {"register", {"/auth/register", M::kPost, false}},
      {"forgot", {"/auth/forgot", M::kPost, false}},
      {"logout", {"/auth/logout", M::kPost, true}},
      {"subscription-content", {"/subscription/content", M::kPost, true}},
      {"device-statistics", {"/device/statistics", M::kGet, false}},
  };
  auto it = table.find(name);
  if (it == table.end()) return std::nullopt;
  return it->second;
}


ScriptedResponse ok(const Json& data) { return ScriptedResponse::json(200, base::json::dump(Json{{"data", data}})); }
ScriptedResponse status_with_message(int status, const std::string& message) {
  return ScriptedResponse::json(status, base::json::dump(Json{{"error", {{"message", message}}}}));
}
// A 200 answer whose whole body is exactly `size` bytes.
ScriptedResponse ok_of_size(std::size_t size) {
  const std::string frame = R"({"data":""})";
  return ScriptedResponse::json(200, R"({"data":")" + std::string(size - frame.size(), 'a') + R"("})");
}

class FakeDirectProvider final : public DirectProvider {
 public:
  base::Result<Json> send_direct_request(const transport::HttpsClient&, const Json& descriptor,
                                         std::string_view action) override {
    calls.push_back({descriptor, std::string(action)});
    if (fail) return base::fail("机场接口返回错误 500");
    return Json{{"via", "provider"}, {"descriptor", descriptor}};
  }
  std::vector<std::pair<Json, std::string>> calls;
  bool fail = false;
};

// One default origin with its route state and pipeline, over a fresh account directory.
struct World {
  explicit World(const testsupport::TestAuthority& authority)
      : server(authority),
        shared([&authority](transport::HttpsClientSettings& s) { s.test_trust_file = authority.ca_file(); }),
        trust_file(authority.ca_file()) {
    char tmpl[] = "/tmp/pipeline-test-XXXXXX";
    root = ::mkdtemp(tmpl);
    dir = *account_store_dir(root / "data", kApp);
    routes = std::make_unique<RouteState>(testing::local_route_config(server.origin()), clock);
    pipeline = std::make_unique<RequestPipeline>(session, PipelineDeps{testing::local_route_config(server.origin()),
                                                                       &clock, routes.get(), test_action, &direct,
                                                                       native_reset});
  }
  ~World() { fs::remove_all(root); }

  AccountClient client(const std::optional<std::string>& proxy_url = std::nullopt) {
    struct Proxy final : UpstreamProxySource {
      std::optional<std::string> url;
      base::Result<UpstreamProxyPreference> load() const override {
        UpstreamProxyPreference p;
        if (url) {
          p.builtin_proxy = true;
          p.proxy_url = *url;
        }
        return p;
      }
    } source;
    source.url = proxy_url;
    auto made = build_account_client(dir, *routes, source, shared, [this](transport::HttpsClientSettings& s) {
      s.test_trust_file = trust_file;
    });
    EXPECT_TRUE(made) << made.error().text;
    return *made;
  }

  TestHttpsServer server;
  SharedAccountClient shared;
  fs::path trust_file;
  base::FakeClock clock;
  FakeDirectProvider direct;
  int native_forgotten = 0;
  struct CountedReset final : NativeSnapshotReset {
    explicit CountedReset(int& count) : count_(count) {}
    void forget_native_subscription() override { ++count_; }
    int& count_;
  } native_reset{native_forgotten};
  fs::path root;
  fs::path dir;
  std::unique_ptr<RouteState> routes;
  Session session;
  std::unique_ptr<RequestPipeline> pipeline;
};

// ---- one request: the table over the edge cases -----------------------------------------------------

struct Expected {
  std::string method;
  std::string path;
  std::size_t count;
  std::optional<std::string> query = std::nullopt;
  std::vector<std::pair<std::string, std::optional<std::string>>> headers = {};  // nullopt: absent
};

struct PipelineCase {
  std::string name;
  std::string action;
  Json payload;
  TokenSlot token;
  std::vector<std::tuple<std::string, std::string, std::vector<ScriptedResponse>>> script;
  std::optional<Json> answer;  // set: success with this value
  std::string error;           // else this text
  std::vector<Expected> requests;
  bool through_proxy = false;
  std::size_t tunnels = 0;
  std::optional<TokenSlot> token_after = std::nullopt;
};

TEST(RequestPipelineTableTest, EdgeCasesAsTheServerSeesThem) {
  testsupport::TestAuthority authority;
  const std::string long_message(1000, 'm');
  const std::vector<PipelineCase> cases = {
      {"logout without a token makes no request", "logout", Json::object(), std::nullopt, {}, Json(true), "", {}},
      {"logout answers true with the operator unreachable", "logout", Json::object(), kToken,
       {{"POST", api("/auth/logout"), {ScriptedResponse::drop()}}}, Json(true), "",
       {{"POST", api("/auth/logout"), 1}}, false, 0, TokenSlot()},
      {"a GET is retried once, then sent through the upstream proxy", "me", Json::object(), kToken,
       {{"GET", api("/me"), {ScriptedResponse::drop(), ScriptedResponse::drop(), ok(Json{{"id", 1}})}}},
       Json{{"id", 1}}, "", {{"GET", api("/me"), 3}}, true, 1},
      {"a GET failing twice without a proxy fails", "me", Json::object(), kToken,
       {{"GET", api("/me"), {ScriptedResponse::drop()}}}, std::nullopt, "服务端连接失败，请检查网络后重试",
       {{"GET", api("/me"), 2}}},
      {"a POST is never repeated after a network failure (sent through the proxy: the direct probe failed)", "order-create", Json{{"plan", 3}}, kToken,
       {{"POST", api("/orders"), {ScriptedResponse::drop(), ok(Json{{"trade_no", "x"}})}}}, std::nullopt,
       "服务端连接失败，请检查网络后重试", {{"POST", api("/orders"), 1}, {"GET", api("/config"), 1}}, true, 1},
      {"a POST goes direct when the direct probe gets any answer", "order-create", Json{{"plan", 3}}, kToken,
       {{"GET", api("/config"), {ScriptedResponse::json(404, "{}")}}, {"POST", api("/orders"), {ok(Json{{"id", 5}})}}},
       Json{{"id", 5}}, "", {{"POST", api("/orders"), 1}, {"GET", api("/config"), 1}}, true, 0},
      {"a body of exactly 2 MiB is accepted", "plans", Json::object(), kToken,
       {{"GET", api("/plans"), {ok_of_size(2'097'152)}}}, Json(std::string(2'097'152 - 11, 'a')), "",
       {{"GET", api("/plans"), 1}}},
      {"one byte more fails and is not retried", "plans", Json::object(), kToken,
       {{"GET", api("/plans"), {ok_of_size(2'097'153)}}}, std::nullopt, "服务端响应过大", {{"GET", api("/plans"), 1}}},
      {"a 503 with no other origin is mapped as it stands", "me", Json::object(), kToken,
       {{"GET", api("/me"), {ScriptedResponse::json(503, "busy")}}}, std::nullopt, "服务端返回错误 503",
       {{"GET", api("/me"), 1}}},
      {"revoked header true is not a revocation", "me", Json::object(), kToken,
       {{"GET", api("/me"), {ScriptedResponse::json(401, "{}").with_header("X-Qentra-Session-Revoked", "true")}}},
       std::nullopt, "登录已过期，请重新登录", {{"GET", api("/me"), 1}}, false, 0, TokenSlot()},
      {"revoked header 1 signs the device out", "me", Json::object(), kToken,
       {{"GET", api("/me"), {ScriptedResponse::json(401, "{}").with_header("X-Qentra-Session-Revoked", "1")}}},
       std::nullopt, "设备已下线，请重新登录", {{"GET", api("/me"), 1}}, false, 0, TokenSlot()},
      {"a 401 to login shows the operator's message", "login", Json{{"email", "a@b.c"}, {"password", "pw"}},
       std::nullopt, {{"POST", api("/auth/login"), {status_with_message(401, "密码错误")}}}, std::nullopt, "密码错误",
       {{"POST", api("/auth/login"), 1, std::nullopt,
         {{"authorization", std::nullopt}, {"x-qentra-direct", std::nullopt}, {"x-qentra-platform", "windows"}}}}},
      {"a message of 1000 bytes is shown", "notices", Json::object(), std::nullopt,
       {{"GET", api("/notices"), {status_with_message(400, long_message)}}}, std::nullopt, long_message,
       {{"GET", api("/notices"), 1}}},
      {"a message of 1001 bytes is not", "notices", Json::object(), std::nullopt,
       {{"GET", api("/notices"), {status_with_message(400, long_message + "m")}}}, std::nullopt, "服务端返回错误 400",
       {{"GET", api("/notices"), 1}}},
      {"session headers", "me", Json{{"fresh", true}}, kToken, {{"GET", api("/me"), {ok(nullptr)}}}, Json(nullptr), "",
       {{"GET", api("/me"), 1, "refresh=1",
         {{"authorization", "Bearer " + kToken}, {"x-qentra-direct", "prepare"}, {"x-qentra-platform", "windows"},
          {"user-agent", "Corvane-Desktop/0.1"}}}}},
      {"invite page 0 asks for page 1", "invite-details", Json{{"current", 0}}, kToken,
       {{"GET", api("/invite/details"), {ok(1)}}}, Json(1), "", {{"GET", api("/invite/details"), 1, "current=1"}}},
      {"invite page 20000 asks for 10000", "invite-details", Json{{"current", 20000}}, kToken,
       {{"GET", api("/invite/details"), {ok(1)}}}, Json(1), "", {{"GET", api("/invite/details"), 1, "current=10000"}}},
      {"invite page -5 asks for page 1", "invite-details", Json{{"current", -5}}, kToken,
       {{"GET", api("/invite/details"), {ok(1)}}}, Json(1), "", {{"GET", api("/invite/details"), 1, "current=1"}}},
      {"invite page as a string asks for page 1", "invite-details", Json{{"current", "3"}, {"fresh", true}}, kToken,
       {{"GET", api("/invite/details"), {ok(1)}}}, Json(1), "",
       {{"GET", api("/invite/details"), 1, "refresh=1&current=1"}}},
      {"devices before", "devices", Json{{"before", 5}}, kToken, {{"GET", api("/devices"), {ok(Json::array())}}},
       Json::array(), "", {{"GET", api("/devices"), 1, "before=5"}}},
      {"trade_no with a full stop", "order-check", Json{{"trade_no", "a.b"}}, kToken, {}, std::nullopt, "订单编号无效", {}},
      {"empty trade_no", "order-check", Json{{"trade_no", ""}}, kToken, {}, std::nullopt, "订单编号无效", {}},
      {"trade_no of 81 characters", "order-check", Json{{"trade_no", std::string(81, 'a')}}, kToken, {}, std::nullopt,
       "订单编号无效", {}},
      {"trade_no accepted", "order-check", Json{{"trade_no", "T_2024-01"}}, kToken,
       {{"GET", api("/orders/check"), {ok("paid")}}}, Json("paid"), "",
       {{"GET", api("/orders/check"), 1, "trade_no=T_2024-01"}}},
      {"device id 0", "device-revoke", Json{{"id", 0}}, kToken, {}, std::nullopt, "设备编号无效", {}},
      {"device id as a string", "device-revoke", Json{{"id", "7"}}, kToken, {}, std::nullopt, "设备编号无效", {}},
      {"device id 7", "device-revoke", Json{{"id", 7}}, kToken, {{"POST", api("/devices/7/revoke"), {ok(true)}}},
       Json(true), "", {{"POST", api("/devices/7/revoke"), 1, "", {{"authorization", "Bearer " + kToken}}}}},
      {"a token of 19 bytes is no session", "login", Json{{"email", "a@b.c"}, {"password", "pw"}}, kToken,
       {{"POST", api("/auth/login"), {ok(Json{{"access_token", std::string(19, 't')}})}}}, std::nullopt,
       "服务端未返回有效会话", {{"POST", api("/auth/login"), 1}}, false, 0, kToken},
      {"a token with a line feed is no session", "login", Json{{"email", "a@b.c"}}, std::nullopt,
       {{"POST", api("/auth/login"), {ok(Json{{"access_token", std::string(30, 't') + "\n"}})}}}, std::nullopt,
       "服务端未返回有效会话", {{"POST", api("/auth/login"), 1}}, false, 0, TokenSlot()},
      {"sign-in keeps the token out of the answer", "login", Json{{"email", "a@b.c"}}, std::nullopt,
       {{"POST", api("/auth/login"), {ok(Json{{"access_token", kNewToken}})}}}, Json{{"authenticated", true}}, "",
       {{"POST", api("/auth/login"), 1}}, false, 0, kNewToken},
      {"a session action without a token", "me", Json::object(), std::nullopt, {}, std::nullopt,
       "登录已过期，请重新登录", {}},
      {"an unknown action", "teleport", Json::object(), kToken, {}, std::nullopt, "不支持的账号操作", {}},
      {"a body that is not JSON", "me", Json::object(), kToken,
       {{"GET", api("/me"), {ScriptedResponse::json(200, "<html>")}}}, std::nullopt, "服务端响应格式不兼容",
       {{"GET", api("/me"), 1}}},
      {"a body without data", "me", Json::object(), kToken, {{"GET", api("/me"), {ScriptedResponse::json(200, "[1]")}}},
       std::nullopt, "服务端响应缺少数据", {{"GET", api("/me"), 1}}},
  };

  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    World world(authority);
    testsupport::ConnectProxy proxy;
    world.server.set_keep_alive(false);
    // With an upstream proxy the direct route is down unless the case scripts /config itself.
    if (c.through_proxy) world.server.on("GET", api("/config"), ScriptedResponse::drop());
    for (const auto& [method, path, responses] : c.script) world.server.on(method, path, responses);
    AccountClient client = world.client(c.through_proxy ? std::optional(proxy.url()) : std::nullopt);
    TokenSlot slot = c.token;
    auto result = world.pipeline->send_account_request(client, slot, c.action, c.payload);
    if (c.answer) {
      ASSERT_TRUE(result) << result.error().text;
      EXPECT_TRUE(base::json::same_value(*result, *c.answer)) << base::json::dump(*result).substr(0, 200);
    } else {
      ASSERT_FALSE(result) << base::json::dump(*result);
      EXPECT_EQ(result.error().text, c.error);
    }
    std::size_t expected_total = 0;
    for (const auto& e : c.requests) {
      expected_total += e.count;
      auto logged = world.server.requests(e.method, e.path);
      EXPECT_EQ(logged.size(), e.count) << e.method << " " << e.path;
      for (const auto& r : logged) {
        if (e.query) {
          EXPECT_EQ(r.query, *e.query);
        }
        for (const auto& [name, value] : e.headers) EXPECT_EQ(r.header(name), value) << name;
      }
    }
    // Requests with a session also fetch the entrance key (unscripted here, so refused).
    const std::size_t key_exchanges = world.server.count("POST", std::string(kNetworkKeyPath));
    EXPECT_EQ(key_exchanges, c.token && c.action != "teleport" ? 1u : 0u);
    EXPECT_EQ(world.server.count() - key_exchanges, expected_total);
    EXPECT_EQ(proxy.tunnels().size(), c.tunnels);
    if (c.token_after) {
      EXPECT_EQ(slot, *c.token_after);
    }
  }
}

// ---- origins, entrance key and protected content ----------------------------------------------------

class PipelineTest : public ::testing::Test {
 protected:
  testsupport::TestAuthority authority_;
  World world_{authority_};
};

TEST_F(PipelineTest, WithoutADecryptionKeyNoEntranceServerIsAsked) {
  TestHttpsServer gateway(authority_);
  testing::SigningKey signer(1);
  // A document naming the gateway lies in the cache, but no key to open it is known.
  const Json document = testing::entrance_document(testing::entrance_content({gateway.origin()}, {}, 1), signer);
  ASSERT_TRUE(storage::write_private_cache(world_.dir / kNetworkEntrancesCache, base::json::dump(document)));
  world_.server.on("GET", api("/me"), std::vector<ScriptedResponse>{ScriptedResponse::json(503, "{}")});
  world_.server.on("POST", std::string(kNetworkKeyPath), ScriptedResponse::json(503, "{}"));
  AccountClient client = world_.client();
  TokenSlot slot = kToken;
  auto result = world_.pipeline->send_account_request(client, slot, "me", Json::object());
  EXPECT_EQ(result.error().text, "服务端返回错误 503");
  EXPECT_EQ(gateway.count(), 0u);
  EXPECT_EQ(world_.server.count("GET", std::string(kBootstrapPath)), 0u);
  EXPECT_EQ(world_.server.count("GET", std::string(kHealthPath)), 0u);
  // The key exchange was tried with the session, and failed quietly.
  auto exchanges = world_.server.requests("POST", std::string(kNetworkKeyPath));
  ASSERT_EQ(exchanges.size(), 1u);
  EXPECT_EQ(exchanges[0].header("authorization"), "Bearer " + kToken);
  EXPECT_FALSE(world_.routes->has_decryption_key());
}

TEST_F(PipelineTest, TheEntranceKeyExchangeUnlocksTheDocumentAndFailOver) {
  TestHttpsServer gateway(authority_);
  testing::SigningKey signer(1);
  const std::string key_text = testing::entrance_aes_key_text();
  world_.server.on("POST", std::string(kNetworkKeyPath), [&](const testsupport::RecordedRequest& r) {
    auto body = base::json::parse(r.body);
    auto sealed = seal_envelope(body->at("encryption_key").get<std::string>(), kSuiteEntranceKey,
                                base::json::dump(Json{{"application_id", kApp}, {"decryption_key", key_text}}));
    return ok(*sealed);
  });
  const Json document = testing::entrance_document(testing::entrance_content({gateway.origin()}, {}, 1), signer);
  world_.server.on("GET", std::string(kBootstrapPath), ok(document));
  world_.server.on("GET", std::string(kHealthPath), ok(Json{{"application_id", kApp}}));
  world_.server.on("GET", api("/me"), ScriptedResponse::json(503, "{}"));
  world_.server.on("POST", api("/orders"), ScriptedResponse::json(502, "{}"));
  gateway.on("GET", std::string(kHealthPath), ok(Json{{"application_id", kApp}}));
  gateway.on("GET", api("/me"), ok(Json{{"id", 9}}));
  gateway.on("POST", api("/orders"), ScriptedResponse::json(502, "{}"));

  AccountClient client = world_.client();
  TokenSlot slot = kToken;
  // The first request fetches the key; the origin is resolved before it, so by the default alone.
  EXPECT_FALSE(world_.pipeline->send_account_request(client, slot, "plans", Json::object()));
  ASSERT_TRUE(world_.routes->has_decryption_key());
  EXPECT_TRUE(fs::exists(world_.dir / "entrance-decryption.enc"));
  EXPECT_EQ(*storage::read_private_cache(world_.dir / kEntranceDecryptionCache), key_text);

  // A 503 to a GET marks the default failed and sends the request once more to the gateway.
  auto me = world_.pipeline->send_account_request(client, slot, "me", Json::object());
  ASSERT_TRUE(me) << me.error().text;
  EXPECT_EQ(*me, (Json{{"id", 9}}));
  EXPECT_EQ(world_.server.count("GET", api("/me")), 1u);
  auto replayed = gateway.requests("GET", api("/me"));
  ASSERT_EQ(replayed.size(), 1u);
  EXPECT_EQ(replayed[0].header("authorization"), "Bearer " + kToken);
  EXPECT_EQ(world_.server.count("POST", std::string(kNetworkKeyPath)), 1u);

  // A POST answered 502 is not replayed anywhere.
  auto order = world_.pipeline->send_account_request(client, slot, "order-create", Json{{"plan", 1}});
  EXPECT_EQ(order.error().text, "服务端返回错误 502");
  EXPECT_EQ(world_.server.count("POST", api("/orders")) + gateway.count("POST", api("/orders")), 1u);
}

TEST_F(PipelineTest, ProtectedContentAndTheDirectDescriptorCache) {
  int max_age = 3600;
  bool hand_over = true;
  world_.server.on("POST", api("/subscription/content"), [&](const testsupport::RecordedRequest& r) {
    auto body = base::json::parse(r.body);
    Json plain = hand_over ? Json{{"direct", {{"origins", {"https://provider.example"}}}}, {"max_age", max_age}}
                           : Json{{"text", "proxies: []"}};
    return ok(*seal_envelope(body->at("encryption_key").get<std::string>(), kSuiteSubscription, base::json::dump(plain)));
  });
  AccountClient client = world_.client();
  TokenSlot slot = kToken;

  auto first = world_.pipeline->send_account_request(client, slot, "subscription-content", Json{{"ignored", 1}});
  ASSERT_TRUE(first) << first.error().text;
  EXPECT_EQ(first->at("via"), "provider");
  auto sent = world_.server.requests("POST", api("/subscription/content")).at(0);
  auto sent_body = *base::json::parse(sent.body);
  EXPECT_EQ(sent_body.at("format"), "mihomo");
  EXPECT_EQ(sent_body.at("delivery"), "direct");
  EXPECT_FALSE(sent_body.contains("ignored"));
  EXPECT_EQ(sent.header("x-qentra-direct"), "prepare");
  auto cached = world_.pipeline->cached_direct_descriptor();
  ASSERT_TRUE(cached);
  EXPECT_EQ(cached->expires_at - world_.clock.monotonic_now(), std::chrono::seconds(600));

  // Within the lifetime, with the same token: straight to the provider.
  world_.clock.advance(std::chrono::seconds(599));
  ASSERT_TRUE(world_.pipeline->send_account_request(client, slot, "subscription-content", Json::object()));
  EXPECT_EQ(world_.server.count("POST", api("/subscription/content")), 1u);
  EXPECT_EQ(world_.direct.calls.size(), 2u);
  // Another token does not use it, and a max_age of 0 caches nothing.
  max_age = 0;
  TokenSlot other = std::string("token-other-0123456789abc");
  ASSERT_TRUE(world_.pipeline->send_account_request(client, other, "subscription-content", Json::object()));
  EXPECT_EQ(world_.server.count("POST", api("/subscription/content")), 2u);
  EXPECT_FALSE(world_.pipeline->cached_direct_descriptor());

  // Plain content is answered as it was decrypted.
  hand_over = false;
  auto content = world_.pipeline->send_account_request(client, slot, "subscription-content", Json::object());
  ASSERT_TRUE(content) << content.error().text;
  EXPECT_EQ(*content, (Json{{"text", "proxies: []"}}));

  // A 409 with `direct` goes to the provider too.
  world_.server.on("GET", api("/plans"), ScriptedResponse::json(409, R"({"direct":{"k":1}})"));
  auto plans = world_.pipeline->send_account_request(client, slot, "plans", Json::object());
  ASSERT_TRUE(plans);
  EXPECT_EQ(world_.direct.calls.back().second, "plans");
}

// ---- session upkeep ------------------------------------------------------------------------------

class SessionUpkeepTest : public PipelineTest {
 protected:
  std::optional<SavedLogin> saved() {
    auto read = read_saved_login(world_.dir, world_.server.origin());
    EXPECT_TRUE(read) << read.error().text;
    return read ? *read : std::nullopt;
  }
  void save(SavedLogin login) { ASSERT_TRUE(write_saved_login(world_.dir, world_.server.origin(), login)); }
  base::Result<Json> run(TokenSlot& slot, std::string_view action, Json payload) {
    return world_.pipeline->request_with_login(world_.client(), slot, action, std::move(payload), world_.dir);
  }
};

TEST_F(SessionUpkeepTest, SignInRemembersUnlessToldNot) {
  world_.server.on("POST", api("/auth/login"), ok(Json{{"access_token", kNewToken}}));
  TokenSlot slot;
  ASSERT_TRUE(run(slot, "login", Json{{"email", "a@b.c"}, {"password", "pw"}}));
  EXPECT_EQ(saved(), SavedLogin("a@b.c", "pw", kNewToken, true));
  EXPECT_FALSE(world_.server.requests("POST", api("/auth/login")).at(0).body.contains("remember"));

  ASSERT_TRUE(run(slot, "login", Json{{"email", "a@b.c"}, {"password", "pw"}, {"remember", false}}));
  EXPECT_EQ(saved(), std::nullopt);
  EXPECT_FALSE(fs::exists(world_.dir / "session.enc"));
}

TEST_F(SessionUpkeepTest, AnExpiredTokenIsRenewedOnlyWithAutomaticSignIn) {
  world_.server.on("GET", api("/me"), [&](const testsupport::RecordedRequest& r) {
    return r.header("authorization") == "Bearer " + kNewToken ? ok(Json{{"id", 1}})
                                                               : ScriptedResponse::json(401, "{}");
  });
  world_.server.on("POST", api("/auth/login"), ok(Json{{"access_token", kNewToken}}));

  save(SavedLogin("a@b.c", "pw", kToken, false));
  TokenSlot slot = kToken;
  EXPECT_EQ(run(slot, "me", Json::object()).error().text, "登录已过期，请重新登录");
  EXPECT_EQ(world_.server.count("POST", api("/auth/login")), 0u);

  save(SavedLogin("a@b.c", "pw", kToken, true));
  slot.reset();  // restored from the saved login
  auto me = run(slot, "me", Json::object());
  ASSERT_TRUE(me) << me.error().text;
  EXPECT_EQ(*me, (Json{{"id", 1}}));
  EXPECT_EQ(slot, kNewToken);
  EXPECT_EQ(saved(), SavedLogin("a@b.c", "pw", kNewToken, true));
  auto logins = world_.server.requests("POST", api("/auth/login"));
  ASSERT_EQ(logins.size(), 1u);
  EXPECT_EQ(*base::json::parse(logins[0].body), (Json{{"email", "a@b.c"}, {"password", "pw"}}));
}

TEST_F(SessionUpkeepTest, ADeviceSignedOutByTheOperatorForgetsTheLogin) {
  save(SavedLogin("a@b.c", "pw", kToken, true));
  world_.server.on("GET", api("/me"), status_with_message(403, "设备已强制下线"));
  TokenSlot slot = kToken;
  EXPECT_EQ(run(slot, "me", Json::object()).error().text, "设备已强制下线");
  EXPECT_TRUE(world_.session.is_revoked());
  EXPECT_EQ(world_.native_forgotten, 1);
  EXPECT_EQ(slot, std::nullopt);
  EXPECT_EQ(saved(), std::nullopt);
  EXPECT_EQ(require_session(world_.session.is_revoked(), kToken).error().text, "设备已下线，请重新登录");
  EXPECT_EQ(require_session(false, std::nullopt).error().text, "请先登录");
}

TEST_F(SessionUpkeepTest, SignOutKeepsTheRememberedAddressButNoToken) {
  save(SavedLogin("a@b.c", "pw", kToken, true));
  world_.server.on("POST", api("/auth/logout"), ScriptedResponse::drop());
  TokenSlot slot;  // restored from the saved login for the request
  auto answer = run(slot, "logout", Json::object());
  ASSERT_TRUE(answer) << answer.error().text;
  EXPECT_EQ(*answer, Json(true));
  EXPECT_EQ(slot, std::nullopt);
  EXPECT_EQ(saved(), SavedLogin("a@b.c", "pw", std::nullopt, false));
  auto sent = world_.server.requests("POST", api("/auth/logout"));
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_EQ(sent[0].header("authorization"), "Bearer " + kToken);

  ASSERT_TRUE(run(slot, "logout", Json{{"remember", false}}));
  EXPECT_FALSE(fs::exists(world_.dir / "session.enc"));
}

TEST_F(SessionUpkeepTest, DeviceStatisticsNeedAnExplicitTrue) {
  world_.server.on("GET", api("/device/statistics"),
                   std::vector<ScriptedResponse>{ok(Json{{"enabled", true}}), ok(Json{{"enabled", 1}}),
                                                 ScriptedResponse::json(500, "{}")});
  AccountClient client = world_.client();
  EXPECT_TRUE(world_.pipeline->device_statistics_enabled(client));
  EXPECT_FALSE(world_.pipeline->device_statistics_enabled(client));
  EXPECT_FALSE(world_.pipeline->device_statistics_enabled(client));
}

TEST(TokenTest, SingleLineTokens) {
  EXPECT_FALSE(is_single_line_token(std::string(19, 't')));
  EXPECT_TRUE(is_single_line_token(std::string(20, 't')));
  EXPECT_TRUE(is_single_line_token(std::string(15999, 't')));
  EXPECT_FALSE(is_single_line_token(std::string(16000, 't')));
  EXPECT_FALSE(is_single_line_token(std::string(25, 't') + "\r"));
}

}  // namespace
}  // namespace op
