#include "operator/direct_provider.h"

#include <stdlib.h>

#include <filesystem>
#include <future>
#include <mutex>

#include <gtest/gtest.h>

#include "base/json.h"
#include "base/testing/test_https_server.h"
#include "operator/account_client.h"
#include "operator/constants.h"
#include "operator/entrance_fixtures.h"
#include "operator/proxy_crypto.h"
#include "operator/saved_login.h"

namespace op {
namespace {

namespace fs = std::filesystem;
using testsupport::RecordedRequest;
using testsupport::ScriptedResponse;
using testsupport::TestHttpsServer;

const std::string kProbe(kDirectApiProbePath);
const std::string kAuthorization = "provider-auth-0123456789";

ScriptedResponse ok_body(const Json& body) { return ScriptedResponse::json(200, base::json::dump(body)); }
ScriptedResponse text(int status, std::string body) {
  ScriptedResponse r;
  r.status = status;
  r.body = std::move(body);
  r.headers.emplace_back("Content-Type", "text/plain");
  return r;
}

Json descriptor(std::vector<std::string> origins, std::string path, std::string method = "GET",
                std::string kind = "api") {
  return Json{{"origins", origins}, {"path", path},        {"kind", kind},
              {"method", method},   {"payload", nullptr}, {"authorization", kAuthorization}};
}

TEST(DirectDescriptorTest, ChecksInTheirOrder) {
  auto origins = [](std::size_t n) { return std::vector<std::string>(n, "https://p.example"); };
  struct Case {
    std::string name;
    Json descriptor;
    std::string error;  // empty: accepted
  };
  const std::vector<Case> cases = {
      {"13 origins", descriptor(origins(13), "/api/v1/user/info"), ""},
      {"14 origins", descriptor(origins(14), "/api/v1/user/info"), "直连接口列表无效"},
      {"no origin", descriptor(origins(0), "/api/v1/user/info"), "直连接口列表无效"},
      {"origins not a list", Json{{"origins", "https://p.example"}, {"path", "/api/v1/x"}}, "直连接口列表无效"},
      {"the list is checked before the path", descriptor(origins(14), "/etc"), "直连接口列表无效"},
      {"path elsewhere", descriptor(origins(1), "/api/v2/user/info"), "直连接口路径无效"},
      {"path too short", descriptor(origins(1), "/api/v1"), "直连接口路径无效"},
      {"path with a line feed", descriptor(origins(1), "/api/v1/user\n/info"), "直连接口路径无效"},
      {"path with a carriage return", descriptor(origins(1), "/api/v1/user\r"), "直连接口路径无效"},
      {"path climbing out", descriptor(origins(1), "/api/v1/../admin/keys"), "直连接口路径无效"},
      {"path climbing out percent-encoded", descriptor(origins(1), "/api/v1/%2E%2e/admin"), "直连接口路径无效"},
      {"path climbing out behind a backslash", descriptor(origins(1), "/api/v1/..\\admin"), "直连接口路径无效"},
      {"a single dot segment", descriptor(origins(1), "/api/v1/./user"), "直连接口路径无效"},
      {"a dot segment inside", descriptor(origins(1), "/api/v1/user/../../v2/x"), "直连接口路径无效"},
      {"path not a string", Json{{"origins", origins(1)}, {"path", 7}}, "直连接口路径无效"},
      {"dots inside a name", descriptor(origins(1), "/api/v1/user/a..b"), ""},
      {"dots in the query", descriptor(origins(1), "/api/v1/client/subscribe?token=abc&next=../x"), ""},
      {"plain http", descriptor({"https://p.example", "http://q.example"}, "/api/v1/x"), "直连仅支持 HTTPS 入口"},
      {"origin not a string", Json{{"origins", {"https://p.example", 5}}, {"path", "/api/v1/x"}}, "直连仅支持 HTTPS 入口"},
      {"origin with credentials", descriptor({"https://u:p@p.example"}, "/api/v1/x"), "直连仅支持 HTTPS 入口"},
      {"origin with a query", descriptor({"https://p.example?x=1"}, "/api/v1/x"), "直连仅支持 HTTPS 入口"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto read = read_direct_descriptor(c.descriptor);
    if (c.error.empty()) {
      EXPECT_TRUE(read) << read.error().text;
    } else {
      ASSERT_FALSE(read);
      EXPECT_EQ(read.error().text, c.error);
    }
  }
  auto read = read_direct_descriptor(descriptor({"https://a.example", "https://b.example"}, "/api/v1/x", "GET",
                                                "subscription"));
  ASSERT_TRUE(read);
  EXPECT_EQ(read->cache_key(), "true|https://a.example|https://b.example");
  EXPECT_TRUE(read->subscription);
  EXPECT_EQ(read->authorization, kAuthorization);
  EXPECT_FALSE(read->posts());
}

// Three provider origins and a client that trusts them.
class DirectProviderTest : public ::testing::Test {
 protected:
  DirectProviderTest() {
    for (auto* s : {&a_, &b_, &c_}) s->set_keep_alive(false);
    transport::HttpsClientSettings settings = operator_client_settings(true);
    settings.test_trust_file = authority_.ca_file();
    client_ = *transport::HttpsClient::create(settings);
  }
  base::Result<Json> send(const Json& d, std::string_view action) {
    return provider_.send_direct_request(*client_, d, action);
  }
  std::vector<std::string> all() { return {a_.origin(), b_.origin(), c_.origin()}; }

  testsupport::TestAuthority authority_;
  TestHttpsServer a_{authority_}, b_{authority_}, c_{authority_};
  std::shared_ptr<transport::HttpsClient> client_;
  base::FakeClock clock_;
  DirectProviderClient provider_{clock_, testing::kLocalExchangeLimit};
};

TEST_F(DirectProviderTest, AGetFallsOverToTheNextOriginAndRemembersIt) {
  a_.on("GET", "/api/v1/user/info", ScriptedResponse::drop());
  b_.on("GET", "/api/v1/user/info", ok_body(Json{{"data", {{"email", "a@b.c"}}}}));
  const Json d = descriptor(all(), "/api/v1/user/info?x=1");

  auto answer = send(d, "me");
  ASSERT_TRUE(answer) << answer.error().text;
  EXPECT_EQ(*answer, (Json{{"email", "a@b.c"}}));
  EXPECT_EQ(a_.count("GET", "/api/v1/user/info"), 1u);
  EXPECT_EQ(a_.count("GET", kProbe), 0u);  // a GET goes to the first origin unprobed
  auto sent = b_.requests("GET", "/api/v1/user/info");
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_EQ(sent[0].query, "x=1");
  EXPECT_EQ(sent[0].header("authorization"), kAuthorization);
  EXPECT_EQ(sent[0].header("user-agent"), std::string(kUserAgent));
  EXPECT_EQ(c_.count(), 0u);

  // The second origin is remembered for the same set of origins, until 60 whole seconds pass.
  ASSERT_TRUE(send(d, "me"));
  EXPECT_EQ(a_.count(), 1u);
  EXPECT_EQ(b_.count(), 2u);
  clock_.advance(std::chrono::seconds(59));
  EXPECT_EQ(provider_.remembered_origin(read_direct_descriptor(d)->cache_key()), b_.origin());
  clock_.advance(std::chrono::seconds(1));
  EXPECT_EQ(provider_.remembered_origin(read_direct_descriptor(d)->cache_key()), std::nullopt);
}

TEST_F(DirectProviderTest, APostIsSentOnceToAProbedOrigin) {
  // The first origin fails its probe; of the others the faster healthy one wins. The slower one
  // answers only after the faster one has been asked, so their order never rests on two
  // handshakes racing on a loaded machine.
  std::promise<void> c_asked;
  std::once_flag c_asked_once;
  std::shared_future<void> c_was_asked = c_asked.get_future().share();
  a_.on("GET", kProbe, ScriptedResponse::json(503, "{}"));
  b_.on("GET", kProbe, [&](const RecordedRequest&) {
    c_was_asked.wait_for(std::chrono::seconds(60));
    return ok_body(Json::object()).with_delay(std::chrono::milliseconds(1500));
  });
  c_.on("GET", kProbe, [&](const RecordedRequest&) {
    std::call_once(c_asked_once, [&] { c_asked.set_value(); });
    return ok_body(Json::object());
  });
  c_.on("POST", "/api/v1/user/order/save", ok_body(Json{{"data", "T1"}}));
  Json d = descriptor(all(), "/api/v1/user/order/save", "POST");
  d["payload"] = Json{{"plan_id", 3}};

  auto answer = send(d, "order-create");
  ASSERT_TRUE(answer) << answer.error().text;
  EXPECT_EQ(*answer, Json("T1"));
  auto posted = c_.requests("POST", "/api/v1/user/order/save");
  ASSERT_EQ(posted.size(), 1u);
  EXPECT_EQ(*base::json::parse(posted[0].body), (Json{{"plan_id", 3}}));
  EXPECT_EQ(b_.count("POST", "/api/v1/user/order/save"), 0u);

  // The remembered origin drops the connection: the POST is not repeated anywhere, and the
  // origin is forgotten.
  c_.on("POST", "/api/v1/user/order/save", ScriptedResponse::drop());
  b_.on("POST", "/api/v1/user/order/save", ok_body(Json{{"data", "T2"}}));
  auto lost = send(d, "order-create");
  ASSERT_FALSE(lost);
  EXPECT_EQ(lost.error().text, "机场请求未完成；如已提交订单，请先查看订单记录");
  EXPECT_EQ(c_.count("POST", "/api/v1/user/order/save"), 2u);
  EXPECT_EQ(b_.count("POST", "/api/v1/user/order/save") + a_.count("POST", "/api/v1/user/order/save"), 0u);
  EXPECT_EQ(provider_.remembered_origin(read_direct_descriptor(d)->cache_key()), std::nullopt);

  // No healthy origin at all.
  c_.on("GET", kProbe, text(200, "not json"));
  b_.on("GET", kProbe, ScriptedResponse::drop());
  EXPECT_EQ(send(d, "order-create").error().text, "没有可用的机场 API 入口");
}

TEST_F(DirectProviderTest, InviteCreateIsProbedAndNeverRepeated) {
  a_.on("GET", kProbe, ok_body(Json::object()));
  a_.on("GET", "/api/v1/user/invite/save", ScriptedResponse::json(502, "{}"));
  b_.on("GET", "/api/v1/user/invite/save", ok_body(Json{{"data", true}}));
  auto answer = send(descriptor(all(), "/api/v1/user/invite/save"), "invite-create");
  EXPECT_EQ(answer.error().text, "机场接口返回错误 502");
  EXPECT_EQ(a_.count("GET", kProbe), 1u);
  EXPECT_EQ(b_.count(), 0u);
}

TEST_F(DirectProviderTest, SubscriptionDownloads) {
  const std::string path = "/api/v1/client/subscribe";
  const Json d = descriptor({a_.origin()}, path + "?token=abcdef&flag=meta", "GET", "subscription");
  a_.on("GET", path, ScriptedResponse{ScriptedResponse::Kind::kRespond, 200,
                                      {{"Subscription-Userinfo", "upload=1; download=2; total=3"}},
                                      "proxies: []\n"});
  auto answer = send(d, "subscription-content");
  ASSERT_TRUE(answer) << answer.error().text;
  EXPECT_EQ(*answer, (Json{{"text", "proxies: []\n"}, {"usage", "upload=1; download=2; total=3"}, {"format", "mihomo"}}));
  auto sent = a_.requests("GET", path).at(0);
  EXPECT_EQ(sent.header("user-agent"), "clash.meta/1.19.32");
  EXPECT_EQ(sent.header("authorization"), std::nullopt);

  struct Case {
    std::string name;
    ScriptedResponse response;
    std::optional<std::string> error;
    std::string usage = "";
  };
  const std::vector<Case> cases = {
      {"a web page", text(200, "<html><body>login</body></html>"), "订阅入口返回了网页"},
      {"not UTF-8", text(200, std::string("proxies: \xff\xfe")), "订阅内容编码无效"},
      {"a non-ASCII usage header", std::move(text(200, "a: 1").with_header("Subscription-Userinfo", "total=\xe4\xb8\x80")),
       std::nullopt, ""},
      {"a tab in the usage header is kept", std::move(text(200, "a: 1").with_header("Subscription-Userinfo", "a=1;\tb=2")),
       std::nullopt, "a=1;\tb=2"},
      {"a 401", text(401, "no"), "登录已过期，请重新登录"},
      {"a 404", text(404, "no"), "机场接口返回错误 404"},
      {"exactly 8 MiB is read", text(200, std::string(8 * 1024 * 1024, 'a')), std::nullopt, ""},
      {"one byte more is too large", text(200, std::string(8 * 1024 * 1024 + 1, 'a')), "机场响应过大"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    a_.on("GET", path, c.response);
    auto got = send(d, "subscription-content");
    if (c.error) {
      ASSERT_FALSE(got);
      EXPECT_EQ(got.error().text, *c.error);
    } else {
      ASSERT_TRUE(got) << got.error().text;
      EXPECT_EQ(got->at("usage"), c.usage);
      EXPECT_EQ(got->at("text").get_ref<const std::string&>().size(), c.response.body.size());
    }
  }
}

TEST_F(DirectProviderTest, ApiAnswers) {
  const std::string path = "/api/v1/user/x";
  const Json d = descriptor({a_.origin()}, path);
  struct Case {
    std::string name;
    std::string action;
    ScriptedResponse response;
    std::optional<Json> answer;
    std::string error = "";
  };
  const std::vector<Case> cases = {
      {"data is the answer", "plans", ok_body(Json{{"data", {1, 2}}, {"x", 1}}), Json{1, 2}},
      {"checkout answers whole", "order-checkout", ok_body(Json{{"type", 1}, {"data", "u"}}), Json{{"type", 1}, {"data", "u"}}},
      {"recharge checkout answers whole", "recharge-checkout", ok_body(Json{{"k", 1}}), Json{{"k", 1}}},
      {"invite details answer whole", "invite-details", ok_body(Json{{"total", 0}}), Json{{"total", 0}}},
      {"the subscription's secrets are dropped", "subscription",
       ok_body(Json{{"data", {{"token", "t"}, {"uuid", "u"}, {"subscribe_url", "s"}, {"plan_id", 1}}}}), Json{{"plan_id", 1}}},
      {"no data", "plans", ok_body(Json{{"message", "x"}}), std::nullopt, "机场响应缺少数据"},
      {"not JSON", "plans", text(200, "<html>"), std::nullopt, "机场响应格式无效"},
      {"a 401", "plans", ScriptedResponse::json(401, "{}"), std::nullopt, "登录已过期，请重新登录"},
      {"a 403", "plans", ScriptedResponse::json(403, "{}"), std::nullopt, "机场接口返回错误 403"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    a_.on("GET", path, c.response);
    auto got = send(d, c.action);
    if (c.answer) {
      ASSERT_TRUE(got) << got.error().text;
      EXPECT_EQ(*got, *c.answer);
    } else {
      ASSERT_FALSE(got);
      EXPECT_EQ(got.error().text, c.error);
    }
  }
}

TEST_F(DirectProviderTest, AServerErrorAfterEveryOriginForgetsTheOrigin) {
  const std::string path = "/api/v1/user/info";
  for (auto* s : {&a_, &b_, &c_}) s->on("GET", path, ScriptedResponse::json(503, "{}"));
  const Json d = descriptor(all(), path);
  EXPECT_EQ(send(d, "me").error().text, "机场接口返回错误 503");
  for (auto* s : {&a_, &b_, &c_}) EXPECT_EQ(s->count("GET", path), 1u);
  EXPECT_EQ(provider_.remembered_origin(read_direct_descriptor(d)->cache_key()), std::nullopt);
}

// The operator hands subscription content over to the provider: once per request with a 409, and
// for `max_age` seconds (at most 600) when the sealed content carries the descriptor.
TEST(DirectHandOverTest, SubscriptionContentReachesTheProvider) {
  testsupport::TestAuthority authority;
  TestHttpsServer operator_api(authority), provider(authority);
  char tmpl[] = "/tmp/direct-test-XXXXXX";
  const fs::path root = ::mkdtemp(tmpl);
  const fs::path dir = *account_store_dir(root / "data", kApplicationId);
  const RouteConfig config = testing::local_route_config(operator_api.origin());
  base::FakeClock clock;
  RouteState routes(config, clock);
  DirectProviderClient direct(clock, testing::kLocalExchangeLimit);
  auto resolve = [](std::string_view name) -> std::optional<AccountAction> {
    if (name == "subscription-content") return AccountAction{"/subscription/refresh", AccountAction::Method::kPost, true};
    return std::nullopt;
  };
  Session session;
  RequestPipeline pipeline(session, PipelineDeps{config, &clock, &routes, resolve, &direct, no_native_snapshot()});
  auto trust = [&authority](transport::HttpsClientSettings& s) { s.test_trust_file = authority.ca_file(); };
  SharedAccountClient shared(trust);
  NoUpstreamProxy none;
  const AccountClient client = *build_account_client(dir, routes, none, shared, trust);

  const std::string subscribe = "/api/v1/client/subscribe";
  const Json hand_over{{"origins", {provider.origin()}}, {"path", subscribe + "?token=t0k3n&flag=meta"},
                       {"kind", "subscription"}, {"method", "GET"}};
  provider.on("GET", subscribe, std::move(text(200, "proxies: []\n").with_header("Subscription-Userinfo", "total=1")));
  const std::string refresh = std::string(kClientApiPrefix) + "/subscription/refresh";
  operator_api.on("POST", refresh, ScriptedResponse::json(409, base::json::dump(Json{{"direct", hand_over}, {"max_age", 3600}})));

  TokenSlot slot = std::string("token-0123456789abcdefghij");
  const Json expected{{"text", "proxies: []\n"}, {"usage", "total=1"}, {"format", "mihomo"}};
  for (int i = 0; i < 2; ++i) {
    auto answer = pipeline.send_account_request(client, slot, "subscription-content", Json::object());
    ASSERT_TRUE(answer) << answer.error().text;
    EXPECT_EQ(*answer, expected);
  }
  EXPECT_EQ(operator_api.count("POST", refresh), 2u);
  EXPECT_EQ(provider.count("GET", subscribe), 2u);
  EXPECT_EQ(provider.requests("GET", subscribe)[0].header("user-agent"), "clash.meta/1.19.32");

  // Sealed with `max_age` 3600: the descriptor is kept, and within its time the operator is skipped.
  operator_api.on("POST", refresh, [&](const RecordedRequest& r) {
    auto key = base::json::parse(r.body)->at("encryption_key").get<std::string>();
    auto sealed = seal_envelope(key, kSuiteSubscription, base::json::dump(Json{{"direct", hand_over}, {"max_age", 3600}}));
    return ok_body(Json{{"data", *sealed}});
  });
  operator_api.clear_log();
  provider.clear_log();
  for (int i = 0; i < 3; ++i) {
    auto answer = pipeline.send_account_request(client, slot, "subscription-content", Json::object());
    ASSERT_TRUE(answer) << answer.error().text;
    EXPECT_EQ(*answer, expected);
    clock.advance(std::chrono::seconds(299));
  }
  EXPECT_EQ(operator_api.count("POST", refresh), 1u);
  EXPECT_EQ(provider.count("GET", subscribe), 3u);
  // Past 600 s the operator is asked again.
  clock.advance(std::chrono::seconds(10));
  ASSERT_TRUE(pipeline.send_account_request(client, slot, "subscription-content", Json::object()));
  EXPECT_EQ(operator_api.count("POST", refresh), 2u);
  fs::remove_all(root);
}

}  // namespace
}  // namespace op
