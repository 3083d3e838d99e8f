#include "operator/native_connection.h"

#include <stdlib.h>

#include <atomic>
#include <filesystem>

#include <gtest/gtest.h>

#include "base/base64.h"
#include "base/json.h"
#include "base/text.h"
#include "base/testing/test_https_server.h"
#include "operator/constants.h"
#include "storage/private_store.h"
#include "operator/proxy_crypto.h"
#include "operator/saved_login.h"
#include "operator/entrance_fixtures.h"

namespace op {
namespace {

namespace fs = std::filesystem;
using testsupport::RecordedRequest;
using testsupport::ScriptedResponse;
using testsupport::TestHttpsServer;

const std::string kOtherToken = "token-other-0123456789abcdef";
const std::string kSubscriptionToken = "AbCdEfGh0123456789ijklmnopQRSTuv";
const std::string kId1 = "3f2504e0-4f89-11d3-9a0c-0305e82c3301";
const std::string kId2 = "3f2504e0-4f89-11d3-9a0c-0305e82c3302";
const std::string kDoh = "https://dns.example/dns-query";

Json public_node(const std::string& id, const std::string& name = "KVR 香港 01", const std::string& host = "kvr.example",
                 int port = 443) {
  return Json{{"node_id", id}, {"name", name}, {"endpoint", {{"host", host}, {"port", port}}}};
}

Json available_answer(Json nodes = Json::array({public_node(kId1), public_node(kId2)})) {
  return Json{{"schema_version", 1},
              {"available", true},
              {"api_origin", "https://native.example"},
              {"registration_via_control", true},
              {"subscription_token", kSubscriptionToken},
              {"bootstrap", {{"transport", "vexpath"}}},
              {"nodes", std::move(nodes)},
              {"dns", {{"bootstrap_ips", {"223.5.5.5"}}, {"url", kDoh}}}};
}

Json with(Json answer, const std::string& key, Json value) {
  answer[key] = std::move(value);
  return answer;
}

// ---- checking an answer --------------------------------------------------------------------------

TEST(NativeAnswerTest, EveryRefusalEmptiesTheSnapshot) {
  Json many = Json::array();
  for (int i = 0; i < 1001; ++i) {
    char id[37];
    std::snprintf(id, sizeof id, "00000000-0000-4000-8000-%012d", i);
    many.push_back(public_node(id));
  }
  Json unavailable{{"schema_version", 1}, {"available", false}};
  struct Case {
    std::string name;
    Json answer;
    std::string error;
  };
  const std::vector<Case> cases = {
      {"not an object", Json::array(), "KVR 原生订阅响应无效"},
      {"no schema_version", [] { Json a = available_answer(); a.erase("schema_version"); return a; }(), "KVR 原生订阅响应无效"},
      {"schema_version as a float", with(available_answer(), "schema_version", 1.0), "KVR 原生订阅响应无效"},
      {"null reason", with(unavailable, "reason", nullptr), "KVR 原生订阅响应无效"},
      {"null nodes", with(available_answer(), "nodes", nullptr), "KVR 原生订阅响应无效"},
      {"dns without url", with(available_answer(), "dns", Json{{"bootstrap_ips", Json::array()}}), "KVR 原生订阅响应无效"},
      {"port past 65535", available_answer({public_node(kId1, "a", "kvr.example", 65536)}), "KVR 原生订阅响应无效"},
      {"schema_version 2", with(available_answer(), "schema_version", 2), "KVR 原生订阅版本不兼容"},
      {"1001 lines", available_answer(many), "KVR 原生订阅版本不兼容"},
      {"unavailable with a line", with(unavailable, "nodes", Json::array({public_node(kId1)})), "KVR 原生订阅状态无效"},
      {"unavailable with a token", with(unavailable, "subscription_token", kSubscriptionToken), "KVR 原生订阅状态无效"},
      {"origin over http", with(available_answer(), "api_origin", "http://native.example"), "KVR 原生订阅凭据无效"},
      {"origin with a path", with(available_answer(), "api_origin", "https://native.example/api"), "KVR 原生订阅凭据无效"},
      {"origin with a user", with(available_answer(), "api_origin", "https://u@native.example"), "KVR 原生订阅凭据无效"},
      {"origin with a query", with(available_answer(), "api_origin", "https://native.example/?a=1"), "KVR 原生订阅凭据无效"},
      {"origin ending in a colon", with(available_answer(), "api_origin", "https://native.example:"), "KVR 原生订阅凭据无效"},
      {"origin on 0.0.0.0", with(available_answer(), "api_origin", "https://0.0.0.0"), "KVR 原生订阅凭据无效"},
      {"token of 31", with(available_answer(), "subscription_token", kSubscriptionToken.substr(1)), "KVR 原生订阅凭据无效"},
      {"token of 33", with(available_answer(), "subscription_token", kSubscriptionToken + "a"), "KVR 原生订阅凭据无效"},
      {"token with a dash", with(available_answer(), "subscription_token", "-" + kSubscriptionToken.substr(1)),
       "KVR 原生订阅凭据无效"},
      {"ids differing in case", available_answer({public_node(kId1), public_node(base::text::ascii_upper(kId1))}),
       "KVR 原生线路数据无效"},
      {"id not a UUID", available_answer({public_node("line-1")}), "KVR 原生线路数据无效"},
      {"name of 101 bytes", available_answer({public_node(kId1, std::string(101, 'n'))}), "KVR 原生线路数据无效"},
      {"name of spaces", available_answer({public_node(kId1, " \u3000 ")}), "KVR 原生线路数据无效"},
      {"name with a tab", available_answer({public_node(kId1, "a\tb")}), "KVR 原生线路数据无效"},
      {"name with a C1 control", available_answer({public_node(kId1, "a\u0085b")}), "KVR 原生线路数据无效"},
      {"port 0", available_answer({public_node(kId1, "a", "kvr.example", 0)}), "KVR 原生线路数据无效"},
      {"host 0.0.0.0", available_answer({public_node(kId1, "a", "0.0.0.0")}), "KVR 原生线路数据无效"},
      {"host with a NUL", available_answer({public_node(kId1, "a", std::string("1.2.3.4\0x", 9))}), "KVR 原生线路数据无效"},
      {"one bad line among good ones", available_answer({public_node(kId1), public_node(kId2, "b", "-bad.example")}),
       "KVR 原生线路数据无效"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::optional<NativeSnapshot> state;
    ASSERT_TRUE(parse_native_subscription(state, kToken, available_answer(), {}));
    ASSERT_TRUE(state);
    auto result = parse_native_subscription(state, kToken, c.answer, {});
    ASSERT_FALSE(result);
    EXPECT_EQ(result.error().text, c.error);
    EXPECT_FALSE(state);
  }
}

TEST(NativeAnswerTest, AcceptedAnswersAndUnavailableStatuses) {
  std::optional<NativeSnapshot> state;
  Json answer = available_answer({public_node(base::text::ascii_upper(kId1), " " + std::string(98, 'n') + " ", "::1", 8443),
                                  public_node(kId2, "b", "kvr.example.")});
  answer["api_origin"] = "https://[2001:db8::1]:8443/";
  answer["extra"] = "ignored";
  auto result = parse_native_subscription(state, kToken, answer, {});
  ASSERT_TRUE(result) << result.error().text;
  EXPECT_EQ(result->status, "available");
  EXPECT_EQ(result->warning, std::nullopt);
  ASSERT_EQ(result->lines.size(), 2u);
  EXPECT_EQ(result->lines[0].to_json(), (Json{{"name", " " + std::string(98, 'n') + " "},
                                              {"protocol", "vexpath"},
                                              {"server", "::1"},
                                              {"port", 8443},
                                              {"parameters", {{"kvr_node_id", kId1}}}}));
  ASSERT_TRUE(state);
  EXPECT_EQ(state->subscription_token, kSubscriptionToken);
  EXPECT_EQ(state->bootstrap_ips, std::vector<std::string>{"223.5.5.5"});
  EXPECT_EQ(state->session_digest, session_token_digest(kToken));

  struct Reason {
    Json reason;
    std::string status;
    std::string warning;
  };
  const std::vector<Reason> reasons = {
      {"plugin_unavailable", "unavailable", "Vexpath 专用订阅接口不可用；普通线路仍可使用"},
      {"Plugin_Unavailable", "failed", "Vexpath 原生线路暂未同步，请稍后重试；普通线路仍可使用"},
      {"https_api_required", "unsupported", "Vexpath 接口需要有效的 HTTPS 地址；普通线路仍可使用"},
      {"native_credential_unavailable", "unsupported", "无法取得 Vexpath 原生订阅凭据；普通线路仍可使用"},
      {"native_credential_rejected", "failed",
       "Vexpath 订阅鉴权被上游拒绝，请管理员核对订阅凭据及接口访问规则；普通线路仍可使用"},
      {nullptr, "failed", "Vexpath 原生线路暂未同步，请稍后重试；普通线路仍可使用"},
  };
  for (const auto& r : reasons) {
    SCOPED_TRACE(base::json::dump(r.reason));
    Json unavailable{{"schema_version", 1}, {"available", false}, {"bootstrap", nullptr}};
    if (!r.reason.is_null()) unavailable["reason"] = r.reason;
    auto got = parse_native_subscription(state, kToken, unavailable, {});
    ASSERT_TRUE(got) << got.error().text;
    EXPECT_TRUE(got->lines.empty());
    EXPECT_EQ(got->status, r.status);
    EXPECT_EQ(got->warning, r.warning);
    EXPECT_FALSE(state);
  }
}

TEST(NativeHostTest, Hosts) {
  for (const std::string& host : std::vector<std::string>{"0.0.0.0", "224.1.1.1", "239.255.255.255", "ff02::1", "::ffff:1.2.3.4", "::", "-a.example",
                           "a-.example", "a..example", "", std::string(254, 'a'), "a_b.example", "[::1]",
                           std::string("1.2.3.4\0x", 9), std::string("2001:db8::1\0", 12),
                           std::string(64, 'a') + ".example", "a.example.."}) {
    EXPECT_FALSE(is_valid_native_host(host)) << host;
  }
  for (const std::string& host : std::vector<std::string>{"::1", "1.2.3.4", "223.255.255.255", "240.0.0.1", "kvr.example.", "xn--fiq228c.example",
                           "a-b.example", std::string(63, 'a') + ".example", "2001:db8::1"}) {
    EXPECT_TRUE(is_valid_native_host(host)) << host;
  }
  EXPECT_TRUE(is_uuid_text("3F2504E0-4f89-11d3-9a0c-0305e82c3301"));
  EXPECT_FALSE(is_uuid_text("3f2504e0_4f89-11d3-9a0c-0305e82c3301"));
  EXPECT_FALSE(is_uuid_text("3f2504e0-4f89-11d3-9a0c-0305e82c330g"));
}

TEST(NativeSnapshotTest, FingerprintsFreshnessAndLookups) {
  base::FakeClock clock;
  NativeSubscriptionState state(clock);
  ASSERT_TRUE(state.apply(kToken, available_answer()));
  auto match = state.find_line(kToken, base::text::ascii_upper(kId1), true);
  ASSERT_TRUE(match);
  EXPECT_EQ(match->subscription_token, kSubscriptionToken);
  EXPECT_FALSE(state.find_line(kOtherToken, kId1, false));
  EXPECT_FALSE(state.find_line(kToken, "00000000-0000-4000-8000-000000000000", false));

  // Renaming a line keeps its fingerprint; another session changes it.
  ASSERT_TRUE(state.apply(kToken, available_answer({public_node(kId1, "renamed"), public_node(kId2)})));
  EXPECT_EQ(state.find_line(kToken, kId1, true)->fingerprint, match->fingerprint);
  ASSERT_TRUE(state.apply(kOtherToken, available_answer()));
  EXPECT_NE(state.find_line(kOtherToken, kId1, true)->fingerprint, match->fingerprint);
  ASSERT_TRUE(state.apply(kToken, available_answer({public_node(kId1, "a", "kvr.example", 444)})));
  EXPECT_NE(state.find_line(kToken, kId1, true)->fingerprint, match->fingerprint);

  // Exactly 60 s is still fresh, 61 s is not; without the freshness test any age matches.
  clock.advance(std::chrono::seconds(60));
  EXPECT_TRUE(state.find_line(kToken, kId1, true));
  clock.advance(std::chrono::seconds(1));
  EXPECT_FALSE(state.find_line(kToken, kId1, true));
  EXPECT_TRUE(state.find_line(kToken, kId1, false));

  // The loader's restore never replaces a filled snapshot.
  state.restore_if_empty(kOtherToken, available_answer());
  EXPECT_FALSE(state.find_line(kOtherToken, kId1, false));
  state.forget();
  EXPECT_TRUE(state.empty());
  state.restore_if_empty(kOtherToken, available_answer());
  EXPECT_TRUE(state.find_line(kOtherToken, kId1, true));
}

TEST(NativeCacheTest, RecordReadsBackAndRefusesWhatIsNotOne) {
  const std::string text = native_connection_cache_text(kApp, "https://api.example", kToken, available_answer());
  EXPECT_TRUE(text.starts_with(R"({"application_id":")" + kApp + R"(","origin":"https://api.example","owner":[)"));
  auto read = parse_native_connection_cache(text + " \n");
  ASSERT_TRUE(read) << read.error().text;
  EXPECT_EQ(read->owner, session_token_digest(kToken));
  EXPECT_EQ(read->response, available_answer());
  EXPECT_FALSE(parse_native_connection_cache(text + "x"));
  Json record = *base::json::parse(text);
  for (const char* key : {"application_id", "origin", "owner", "response"}) {
    Json missing = record;
    missing.erase(key);
    EXPECT_FALSE(parse_native_connection_cache(base::json::dump(missing))) << key;
  }
  record["owner"][0] = 256;
  EXPECT_FALSE(parse_native_connection_cache(base::json::dump(record)));
}

// ---- the account side against a test operator -----------------------------------------------------

std::optional<AccountAction> native_test_action(std::string_view name) {
  using M = AccountAction::Method;
  if (name == "subscription-content") return AccountAction{"/subscription/refresh", M::kPost, true};
  if (name == "__native-kvr") return AccountAction{"/subscription/native-kvr", M::kPost, true};
  if (name == "login") return AccountAction{"/passport/login", M::kPost, false};
  return std::nullopt;
}


ScriptedResponse sealed(const RecordedRequest& r, const Json& plain) {
  auto body = base::json::parse(r.body);
  auto envelope = seal_envelope(body->at("encryption_key").get<std::string>(), kSuiteSubscription, base::json::dump(plain));
  return ScriptedResponse::json(200, base::json::dump(Json{{"data", *envelope}}));
}

class NativeLinesTest : public ::testing::Test {
 protected:
  NativeLinesTest()
      : server_(authority_),
        shared_([this](transport::HttpsClientSettings& s) { s.test_trust_file = authority_.ca_file(); }) {
    char tmpl[] = "/tmp/native-test-XXXXXX";
    root_ = ::mkdtemp(tmpl);
    dir_ = *account_store_dir(root_ / "data", kApp);
    config_ = testing::local_route_config(server_.origin());
    routes_ = std::make_unique<RouteState>(config_, clock_);
    pipeline_ = std::make_unique<RequestPipeline>(
        session_, PipelineDeps{config_, &clock_, routes_.get(), native_test_action, &direct_, snapshot_reset_});
    native_ = std::make_unique<NativeLines>(
        session_, NativeLinesDeps{config_, *pipeline_, state_, *routes_, preference_source_, neighbours_});

    server_.on("POST", api("/subscription/native-kvr"), [this](const RecordedRequest& r) {
      if (native_status_ != 200) return ScriptedResponse::json(native_status_, "{}");
      return sealed(r, native_answer_);
    });
    server_.on("POST", api("/subscription/refresh"), [this](const RecordedRequest& r) {
      if (main_status_ != 200) return ScriptedResponse::json(main_status_, R"({"error":{"message":"订阅暂不可用"}})");
      return sealed(r, Json{{"text", "proxies: []"}, {"usage", ""}});
    });
  }
  ~NativeLinesTest() override { fs::remove_all(root_); }

  // The account subsystem around the lines: this fixture's client, store, policy and sign-in count.
  struct Neighbours final : NativeLinesNeighbours {
    explicit Neighbours(NativeLinesTest& test) : t(test) {}
    base::Result<AccountClient> build_client() override { return t.client(); }
    base::Result<fs::path> account_dir() override { return t.dir_; }
    base::Result<std::string> policy_doh_url() override {
      if (!t.doh_) return base::fail("连接策略尚未加载，请稍后重试");
      return *t.doh_;
    }
    std::uint64_t session_epoch() override { return t.epoch_.load(); }
    NativeLinesTest& t;
  };
  // The maintenance preferences as the test sets them in `preference_`.
  struct PreferenceSource final : UpstreamProxySource {
    explicit PreferenceSource(const UpstreamProxyPreference& preference) : p(preference) {}
    base::Result<UpstreamProxyPreference> load() const override { return p; }
    const UpstreamProxyPreference& p;
  };

  base::Result<AccountClient> client() {
    NoUpstreamProxy none;
    return build_account_client(dir_, *routes_, none, shared_, [this](transport::HttpsClientSettings& s) {
      s.test_trust_file = authority_.ca_file();
    });
  }
  // The slot as the next holder of the account lock finds it.
  TokenSlot token() { return session_.hold().token(); }
  void sign_in(const TokenSlot& token) { session_.hold().token() = token; }
  // The subscription-content action as the locked body runs it.
  base::Result<Json> subscription_content() {
    const AccountClient c = *client();
    std::optional<NativeSideRequest> side;
    base::Result<Json> main = base::fail("");
    TokenSlot after;
    {
      auto hold = session_.hold();
      side.emplace(*pipeline_, c, hold.token());
      main = pipeline_->request_with_login(c, hold.token(), "subscription-content", Json::object(), dir_);
      after = hold.token();
    }
    return native_->finish_subscription_content(c, *side, after, std::move(main));
  }

  testsupport::TestAuthority authority_;
  TestHttpsServer server_;
  SharedAccountClient shared_;
  fs::path root_, dir_;
  RouteConfig config_;
  base::FakeClock clock_;
  DirectProviderUnavailable direct_;
  std::unique_ptr<RouteState> routes_;
  Session session_;
  std::unique_ptr<RequestPipeline> pipeline_;
  NativeSubscriptionState state_{clock_};
  struct SnapshotReset final : NativeSnapshotReset {
    explicit SnapshotReset(NativeSubscriptionState& state) : state_(state) {}
    void forget_native_subscription() override { state_.forget(); }
    NativeSubscriptionState& state_;
  } snapshot_reset_{state_};
  std::optional<std::string> doh_ = kDoh;
  UpstreamProxyPreference preference_;
  std::atomic<std::uint64_t> epoch_{0};
  Neighbours neighbours_{*this};
  PreferenceSource preference_source_{preference_};
  std::unique_ptr<NativeLines> native_;

  int main_status_ = 200;
  int native_status_ = 200;
  Json native_answer_ = available_answer();
};

TEST_F(NativeLinesTest, SubscriptionContentCarriesTheNativeLines) {
  sign_in(kToken);
  auto answer = subscription_content();
  ASSERT_TRUE(answer) << answer.error().text;
  EXPECT_EQ(answer->at("text"), "proxies: []");
  ASSERT_EQ(answer->at("kvrNodes").size(), 2u);
  EXPECT_EQ(answer->at("kvrNodes")[0].at("parameters"), (Json{{"kvr_node_id", kId1}}));
  EXPECT_EQ(answer->at("kvrStatus"), "available");
  EXPECT_FALSE(answer->contains("kvrWarning"));
  auto native_request = server_.requests("POST", api("/subscription/native-kvr"));
  ASSERT_EQ(native_request.size(), 1u);
  EXPECT_EQ(native_request[0].header("authorization"), "Bearer " + kToken);
  // The answer is kept in the private store for the next start, bound to this session.
  EXPECT_FALSE(fs::exists(dir_ / kNativeConnectionCache));
  auto cached = parse_native_connection_cache(*storage::read_private_cache(dir_ / kNativeConnectionCache));
  ASSERT_TRUE(cached);
  EXPECT_EQ(cached->owner, session_token_digest(kToken));
  EXPECT_EQ(cached->origin, server_.origin());
  EXPECT_EQ(cached->response, native_answer_);
  EXPECT_FALSE(state_.empty());

  // Main request failing while native lines exist: success with an empty text and the lines.
  main_status_ = 500;
  answer = subscription_content();
  ASSERT_TRUE(answer) << answer.error().text;
  EXPECT_EQ(answer->at("text"), "");
  EXPECT_EQ(answer->at("legacyWarning"), "普通线路暂未同步，KVR 线路仍可使用");
  EXPECT_EQ(answer->at("kvrNodes").size(), 2u);
  EXPECT_EQ(answer->at("kvrStatus"), "available");

  // With no native lines the main failure stands.
  native_answer_ = Json{{"schema_version", 1}, {"available", false}, {"reason", "plugin_unavailable"}};
  answer = subscription_content();
  ASSERT_FALSE(answer);
  EXPECT_EQ(answer.error().text, "订阅暂不可用");
  EXPECT_TRUE(state_.empty());

  // A failed native request: the content succeeds with a failed native status, the snapshot is gone.
  main_status_ = 200;
  answer = subscription_content();
  ASSERT_TRUE(answer) << answer.error().text;
  EXPECT_EQ(answer->at("kvrNodes"), Json::array());
  EXPECT_EQ(answer->at("kvrStatus"), "unavailable");
  EXPECT_EQ(answer->at("kvrWarning"), "Vexpath 专用订阅接口不可用；普通线路仍可使用");
  native_answer_ = available_answer();
  ASSERT_TRUE(subscription_content());
  ASSERT_FALSE(state_.empty());
  native_status_ = 503;
  answer = subscription_content();
  ASSERT_TRUE(answer) << answer.error().text;
  EXPECT_EQ(answer->at("kvrNodes"), Json::array());
  EXPECT_EQ(answer->at("kvrStatus"), "failed");
  EXPECT_EQ(answer->at("kvrWarning"), "KVR 原生线路暂未同步，其他线路不受影响");
  EXPECT_TRUE(state_.empty());
}

TEST_F(NativeLinesTest, ASessionThatChangedUnderTheRequestIsNotMerged) {
  sign_in(kToken);
  const AccountClient c = *client();
  NativeSideRequest side(*pipeline_, c, token());
  base::Result<Json> main = Json{{"text", "x"}};
  // Another sign-in happened between the main request and the merge.
  sign_in(kOtherToken);
  auto answer = native_->finish_subscription_content(c, side, kToken, main);
  ASSERT_FALSE(answer);
  EXPECT_EQ(answer.error().text, "账号状态已改变，请重新同步线路");

  // The session the main request ended with differs from the side request's: sent again with it.
  server_.clear_log();
  NativeSideRequest stale(*pipeline_, c, TokenSlot(kToken));
  answer = native_->finish_subscription_content(c, stale, kOtherToken, main);
  ASSERT_TRUE(answer) << answer.error().text;
  auto sent = server_.requests("POST", api("/subscription/native-kvr"));
  ASSERT_EQ(sent.size(), 2u);
  EXPECT_EQ(sent[1].header("authorization"), "Bearer " + kOtherToken);
  EXPECT_TRUE(state_.find_line(kOtherToken, kId1, true));
}

TEST_F(NativeLinesTest, ResolvingALine) {
  sign_in(kToken);
  preference_ = UpstreamProxyPreference{true, "socks5://127.0.0.1:1080", "us er", "p@ss:word"};
  ASSERT_TRUE(subscription_content());
  const std::size_t fetches = server_.count("POST", api("/subscription/native-kvr"));

  auto connection = native_->resolve_native_connection(base::text::ascii_upper(kId1), false);
  ASSERT_TRUE(connection) << connection.error().text;
  EXPECT_EQ(connection->api_origin, "https://native.example");
  EXPECT_EQ(connection->registration_origin, server_.origin());
  EXPECT_EQ(connection->control_proxy_url, "socks5://us%20er:p%40ss%3Aword@127.0.0.1:1080");
  EXPECT_EQ(connection->subscription_token, kSubscriptionToken);
  EXPECT_EQ(connection->node_id, kId1);
  EXPECT_EQ(connection->device_name, "Corvane desktop");
  EXPECT_EQ(connection->doh_url, kDoh);
  EXPECT_EQ(connection->doh_bootstrap_ips, std::vector<std::string>{"223.5.5.5"});
  EXPECT_EQ(connection->bootstrap, (Json{{"transport", "vexpath"}}));
  EXPECT_TRUE(native_->native_node_still_authorised(*connection));
  // Secrets stay out of descriptions.
  EXPECT_EQ(describe(*connection).find(kSubscriptionToken), std::string::npos);
  EXPECT_EQ(describe(*connection).find("word"), std::string::npos);
  EXPECT_EQ(*native_->session_fingerprint(), base::hex_encode(session_token_digest(kToken)));

  // Another DoH address: no bootstrap addresses. Registration through the operator off: no origin.
  doh_ = "https://other.example/dns-query";
  EXPECT_TRUE(native_->resolve_native_connection(kId1, false)->doh_bootstrap_ips.empty());
  doh_.reset();
  EXPECT_EQ(native_->resolve_native_connection(kId1, false).error().text, "连接策略尚未加载，请稍后重试");
  doh_ = kDoh;

  struct Proxy {
    UpstreamProxyPreference preference;
    std::optional<std::string> url;  // nullopt: refused
  };
  for (const auto& p : std::vector<Proxy>{{{false, "http://127.0.0.1:8080", "u", "p"}, ""},
                                          {{true, "", "u", "p"}, ""},
                                          {{true, "http://127.0.0.1:8080", "", ""}, "http://127.0.0.1:8080/"},
                                          {{true, "http://a:b@127.0.0.1:8080", "u", ""}, "http://u@127.0.0.1:8080/"},
                                          {{true, "ftp://127.0.0.1", "u", "p"}, std::nullopt},
                                          {{true, "127.0.0.1:8080", "", ""}, std::nullopt},
                                          {{true, "socks5://", "", ""}, std::nullopt}}) {
    SCOPED_TRACE(p.preference.proxy_url);
    preference_ = p.preference;
    auto got = native_->resolve_native_connection(kId1, false);
    if (p.url) {
      ASSERT_TRUE(got) << got.error().text;
      EXPECT_EQ(got->control_proxy_url, *p.url);
    } else {
      ASSERT_FALSE(got);
      EXPECT_EQ(got.error().text, "内置代理地址无效");
    }
  }
  preference_ = {};

  // 61 s later the snapshot is stale for callers that may not refresh; connecting still uses it.
  clock_.advance(std::chrono::seconds(61));
  EXPECT_EQ(native_->resolve_native_connection(kId1, false).error().text, std::string(kNativeLineUnauthorized));
  EXPECT_EQ(native_->resolve_native_connection(kId2, false).error().text, std::string(kNativeLineUnauthorized));
  EXPECT_TRUE(native_->resolve_native_connection(kId1, true));
  EXPECT_EQ(server_.count("POST", api("/subscription/native-kvr")), fetches);
  // A line missing from the snapshot is fetched once, then refused.
  const std::string missing = "00000000-0000-4000-8000-000000000009";
  EXPECT_EQ(native_->resolve_native_connection(missing, true).error().text, std::string(kNativeLineUnauthorized));
  EXPECT_EQ(server_.count("POST", api("/subscription/native-kvr")), fetches + 1);
  EXPECT_EQ(native_->resolve_native_connection("not-a-uuid", true).error().text, "KVR 线路编号无效");

  // A new sign-in: the old connection is no longer authorised; a line the operator added is found
  // by fetching at connect time.
  sign_in(kOtherToken);
  EXPECT_FALSE(native_->native_node_still_authorised(*connection));
  native_answer_ = available_answer({public_node(kId1), public_node(missing)});
  auto added = native_->resolve_native_connection(missing, true);
  ASSERT_TRUE(added) << added.error().text;
  EXPECT_NE(added->fingerprint, connection->fingerprint);

  // Signed out by the operator: refused and forgotten.
  session_.revoked() = true;
  EXPECT_EQ(native_->resolve_native_connection(kId1, true).error().text, "设备已下线，请重新登录");
  EXPECT_TRUE(state_.empty());
  EXPECT_EQ(native_->session_fingerprint().error().text, "设备已下线，请重新登录");
  session_.revoked() = false;
  sign_in(std::nullopt);
  EXPECT_EQ(native_->session_fingerprint().error().text, "请先登录");
}

// ---- the start-up loader --------------------------------------------------------------------------

class NativeLoaderTest : public NativeLinesTest {
 protected:
  void save_login(const TokenSlot& token, bool auto_login = true) {
    ASSERT_TRUE(write_saved_login(dir_, server_.origin(), SavedLogin("a@b.c", "pw", token, auto_login)));
  }
  void cache(const std::string& app, const std::string& origin, const std::string& owner) {
    ASSERT_TRUE(storage::write_private_cache(dir_ / kNativeConnectionCache,
                                    native_connection_cache_text(app, origin, owner, available_answer())));
  }
};

TEST_F(NativeLoaderTest, RestoresTheSavedTokenAndTheSnapshot) {
  save_login(kToken);
  cache(kApp, server_.origin(), kToken);
  native_->load_native_connection_cache(0);
  EXPECT_EQ(token(), kToken);
  EXPECT_EQ(session_.snapshot(), kToken);
  EXPECT_TRUE(state_.find_line(kToken, kId1, true));
  EXPECT_EQ(server_.count(), 0u);
}

TEST_F(NativeLoaderTest, ASignInDuringTheLoaderWins) {
  save_login(kToken);
  cache(kApp, server_.origin(), kToken);
  // The user signed in again after the loader's thread started (epoch 0): the new session stays
  // and the old snapshot is not restored, even for the old token.
  epoch_ = 1;
  sign_in(kOtherToken);
  native_->load_native_connection_cache(0);
  EXPECT_EQ(token(), kOtherToken);
  EXPECT_TRUE(state_.empty());
  // Even when the new sign-in happens to hold the cached session's token.
  sign_in(kToken);
  native_->load_native_connection_cache(0);
  EXPECT_TRUE(state_.empty());
  // A sign-out meanwhile: the slot stays empty.
  sign_in(std::nullopt);
  native_->load_native_connection_cache(0);
  EXPECT_EQ(token(), std::nullopt);
  EXPECT_TRUE(state_.empty());
}

TEST_F(NativeLoaderTest, IgnoresWhatIsNotItsOwn) {
  struct Case {
    std::string name;
    std::function<void()> arrange;
  };
  const std::vector<Case> cases = {
      {"another account's cache", [this] { save_login(kToken); cache(kApp, server_.origin(), kOtherToken); }},
      {"another application's cache",
       [this] { save_login(kToken); cache("app_Zz3Ny8Rk_Lt5v-Pd7MsHc2Ez", server_.origin(), kToken); }},
      {"another origin's cache", [this] { save_login(kToken); cache(kApp, "https://other.example", kToken); }},
      {"no automatic sign-in", [this] { save_login(kToken, false); cache(kApp, server_.origin(), kToken); }},
      {"no cache", [this] { save_login(kToken); }},
      {"a damaged cache",
       [this] { save_login(kToken); ASSERT_TRUE(storage::write_private_cache(dir_ / kNativeConnectionCache, "{\"owner\":")); }},
      {"a cache over 1 MiB",
       [this] {
         save_login(kToken);
         Json big = available_answer();
         big["padding"] = std::string(1'048'576, 'p');
         ASSERT_TRUE(storage::write_private_cache(dir_ / kNativeConnectionCache,
                                         native_connection_cache_text(kApp, server_.origin(), kToken, big)));
       }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    fs::remove_all(dir_);
    fs::create_directories(dir_);
    sign_in(std::nullopt);
    state_.forget();
    c.arrange();
    native_->load_native_connection_cache(0);
    EXPECT_TRUE(state_.empty());
  }
}

}  // namespace
}  // namespace op
