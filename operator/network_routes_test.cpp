#include "operator/network_routes.h"

#include <stdlib.h>

#include <filesystem>
#include <future>
#include <thread>

#include <gtest/gtest.h>

#include "base/json.h"
#include "base/process.h"
#include "base/testing/test_https_server.h"
#include "operator/account_client.h"
#include "operator/constants.h"
#include "operator/entrance_fixtures.h"
#include "storage/private_store.h"

namespace op {
namespace {

namespace fs = std::filesystem;
using testing::SigningKey;
using testsupport::ScriptedResponse;
using testsupport::TestHttpsServer;

// ---- opening documents ---------------------------------------------------------------------------

TEST(OpenEntranceDocumentTest, EachCheckHasItsText) {
  SigningKey signer(1);
  SigningKey other(2);
  const std::string key = testing::entrance_aes_key_text();
  const Json good_content = testing::entrance_content({"https://gw1.example"}, {"https://files.example/e.json"}, 3);
  const Json good = testing::entrance_document(good_content, signer);
  const std::string pinned = signer.public_key_text();

  struct Case {
    std::string name;
    Json document;
    std::string expected_key;
    std::string decryption_key;
    std::string error;  // empty: opens
  };
  auto with = [&](const char* member, Json value) {
    Json d = good;
    if (value.is_null()) d.erase(member); else d[member] = value;
    return d;
  };
  std::vector<std::string> thirteen(13, "https://gw.example");
  const std::vector<Case> cases = {
      {"good", good, pinned, key, ""},
      {"other expected key", good, other.public_key_text(), key, "入口文件公钥不匹配"},
      {"no public key", with("public_key", nullptr), pinned, key, "入口文件公钥不匹配"},
      {"no payload", with("payload", nullptr), pinned, key, "缺少入口内容"},
      {"payload not base64", with("payload", "@@@"), pinned, key, "入口内容编码无效"},
      {"no signature", with("signature", nullptr), pinned, key, "缺少入口签名"},
      {"signature not base64", with("signature", "@@@"), pinned, key, "入口签名编码无效"},
      {"key text not base64", with("public_key", "not-base64!"), "not-base64!", key, "入口公钥无效"},
      {"claims the pinned key, signed by another",
       testing::entrance_document(good_content, other, 0x42, kApplicationId, &pinned), pinned, key, "入口文件签名无效"},
      {"version 2.0", with("version", 2.0), pinned, key, "入口文件必须使用受支持的加密格式"},
      {"other suite", with("suite", "qentra-entrances-v1"), pinned, key, "入口文件必须使用受支持的加密格式"},
      {"decryption key not base64", good, pinned, "@@", "入口解密密钥不可用"},
      {"decryption key of 16 bytes", good, pinned, base::base64_encode(std::string(16, 'k')), "入口密钥无效"},
      {"wrong decryption key", good, pinned, testing::entrance_aes_key_text(0x43), "入口文件解密或完整性校验失败"},
      {"another application", testing::entrance_document(
           testing::entrance_content({}, {}, 1, "app_AAAAAAAAAAAAAAAAAAAAAAAA"), signer), pinned, key, "入口文件不属于当前应用或格式无效"},
      {"13 gateways", testing::entrance_document(testing::entrance_content(thirteen, {}, 1), signer), pinned, key,
       "入口地址无效"},
      {"empty gateway list", testing::entrance_document(testing::entrance_content({}, {}, 1), signer), pinned, key, ""},
      {"gateway with a query", testing::entrance_document(testing::entrance_content({"https://gw.example/?a=1"}, {}, 1), signer),
       pinned, key, "入口地址无效"},
      {"gateway with a user", testing::entrance_document(testing::entrance_content({"https://u@gw.example"}, {}, 1), signer),
       pinned, key, "入口地址无效"},
      {"ftp file", testing::entrance_document(testing::entrance_content({}, {"ftp://files.example/e"}, 1), signer),
       pinned, key, "入口地址无效"},
      {"gateways not a list", testing::entrance_document(
           Json{{"version", 2}, {"application_id", kApp}, {"gateways", "https://gw.example"}, {"files", Json::array()}},
           signer), pinned, key, "入口列表无效"},
  };
  for (const auto& c : cases) {
    auto opened = open_entrance_document(c.document, c.expected_key, c.decryption_key, kApplicationId);
    if (c.error.empty()) {
      EXPECT_TRUE(opened) << c.name << ": " << opened.error().text;
    } else {
      ASSERT_FALSE(opened) << c.name;
      EXPECT_EQ(opened.error().text, c.error) << c.name;
    }
  }
  auto opened = open_entrance_document(good, pinned, key, kApplicationId);
  ASSERT_TRUE(opened);
  EXPECT_TRUE(base::json::same_value(*opened, good_content));
}

TEST(EntranceRevisionTest, OrdersDocuments) {
  struct Case {
    const char* content;
    std::int64_t revision;
  };
  const std::vector<Case> cases = {
      {R"({"revision":7})", 7},
      {R"({"revision":-3})", -3},
      {R"({"updated_at":3})", 3'000'000'000},
      {R"({"revision":2.5,"updated_at":3})", 3'000'000'000},
      {R"({"revision":18446744073709551615,"updated_at":1})", 1'000'000'000},
      {R"({"updated_at":9223372036854775807})", INT64_MAX},
      {R"({"updated_at":-9223372036854775807})", INT64_MIN},
      {R"({"updated_at":18446744073709551615})", 0},
      {R"({"updated_at":1.5})", 0},
      {R"({})", 0},
  };
  for (const auto& c : cases) EXPECT_EQ(entrance_revision(*base::json::parse(c.content)), c.revision) << c.content;
  // updated_at 3 ranks above revision 2.
  EXPECT_GT(entrance_revision(*base::json::parse(R"({"updated_at":3})")),
            entrance_revision(*base::json::parse(R"({"revision":2})")));
}

// ---- resolving the origin ------------------------------------------------------------------------

class RouteStateTest : public ::testing::Test {
 protected:
  void SetUp() override {
    char tmpl[] = "/tmp/route-state-test-XXXXXX";
    ASSERT_NE(::mkdtemp(tmpl), nullptr);
    dir_ = tmpl;
    transport::HttpsClientSettings settings = operator_client_settings(true);
    settings.test_trust_file = authority_.ca_file();
    client_ = *transport::HttpsClient::create(settings);
    routes_ = std::make_unique<RouteState>(testing::local_route_config(origin_.origin()), clock_);
    routes_->init(dir_ / kNetworkEntrancesCache);
  }
  void TearDown() override { fs::remove_all(dir_); }

  static ScriptedResponse health_answer() {
    return ScriptedResponse::json(200, base::json::dump(Json{{"data", {{"application_id", kApp}}}}));
  }
  static void healthy(TestHttpsServer& server) { server.on("GET", std::string(kHealthPath), health_answer()); }
  // Answers health checks only once `gate` is open (bounded, so a fault cannot hang the run),
  // then after `after` more.
  static void healthy_after(TestHttpsServer& server, std::shared_future<void> gate,
                            std::chrono::milliseconds after = std::chrono::milliseconds(0)) {
    server.on("GET", std::string(kHealthPath), [gate, after](const testsupport::RecordedRequest&) {
      gate.wait_for(std::chrono::seconds(60));
      return health_answer().with_delay(after);
    });
  }
  static void bootstrap(TestHttpsServer& server, const Json& document) {
    server.on("GET", std::string(kBootstrapPath), ScriptedResponse::json(200, base::json::dump(Json{{"data", document}})));
  }
  std::string resolve(std::optional<std::string_view> skip = std::nullopt) {
    return routes_->resolve_api_origin(*client_, skip);
  }

  testsupport::TestAuthority authority_;
  TestHttpsServer origin_{authority_};
  TestHttpsServer gateway_a_{authority_};
  TestHttpsServer gateway_b_{authority_};
  base::FakeClock clock_;
  fs::path dir_;
  std::shared_ptr<transport::HttpsClient> client_;
  std::unique_ptr<RouteState> routes_;
  SigningKey signer_{1};
};

TEST_F(RouteStateTest, WithoutADecryptionKeyNoRequestIsMade) {
  healthy(origin_);
  bootstrap(origin_, testing::entrance_document(testing::entrance_content({gateway_a_.origin()}, {}, 1), signer_));
  EXPECT_EQ(resolve(), origin_.origin());
  routes_->mark_origin_failed(origin_.origin());
  EXPECT_EQ(resolve(origin_.origin()), origin_.origin());
  EXPECT_EQ(routes_->peek_api_origin(), origin_.origin());
  EXPECT_EQ(origin_.count() + gateway_a_.count(), 0u);
}

TEST_F(RouteStateTest, AFullResolutionHappensAtMostOncePerMinute) {
  healthy(origin_);
  bootstrap(origin_, testing::entrance_document(testing::entrance_content({}, {}, 1), signer_));
  routes_->store_decryption_key(testing::entrance_aes_key_text());
  EXPECT_EQ(resolve(), origin_.origin());
  EXPECT_EQ(origin_.count(), 2u);  // bootstrap and health
  EXPECT_EQ(routes_->snapshot().pinned_key, signer_.public_key_text());
  clock_.advance(std::chrono::seconds(59));
  EXPECT_EQ(resolve(), origin_.origin());
  EXPECT_EQ(origin_.count(), 2u);
  clock_.advance(std::chrono::seconds(1));
  EXPECT_EQ(resolve(), origin_.origin());
  EXPECT_EQ(origin_.count(), 4u);
  // Storing a key forces the next resolution to be a full one.
  routes_->store_decryption_key(testing::entrance_aes_key_text());
  resolve();
  EXPECT_EQ(origin_.count(), 6u);
}

TEST_F(RouteStateTest, TheFasterGatewayWinsWhenTheDefaultIsDown) {
  healthy(origin_);
  Json document = testing::entrance_document(
      testing::entrance_content({origin_.origin(), gateway_a_.origin(), gateway_b_.origin()}, {}, 1), signer_);
  bootstrap(origin_, document);
  routes_->store_decryption_key(testing::entrance_aes_key_text());
  EXPECT_EQ(resolve(), origin_.origin());

  origin_.stop();
  // Gateway A answers only after B has answered, and a full second later: however slowly the
  // two checks start on a loaded machine, A's check takes longer.
  std::promise<void> b_answered;
  std::shared_future<void> b_answered_gate = b_answered.get_future().share();
  std::once_flag b_once;
  healthy_after(gateway_a_, b_answered_gate, std::chrono::milliseconds(1000));
  gateway_b_.on("GET", std::string(kHealthPath), [&](const testsupport::RecordedRequest&) {
    std::call_once(b_once, [&] { b_answered.set_value(); });
    return health_answer();
  });
  bootstrap(gateway_b_, document);
  routes_->mark_origin_failed(origin_.origin());
  EXPECT_EQ(resolve(), gateway_b_.origin());
  EXPECT_EQ(gateway_a_.count("GET", std::string(kHealthPath)), 1u);
  EXPECT_EQ(gateway_b_.count("GET", std::string(kHealthPath)), 1u);
  // The winner's document was read with the pinned key.
  EXPECT_EQ(gateway_b_.count("GET", std::string(kBootstrapPath)), 1u);
  EXPECT_EQ(routes_->peek_api_origin(), gateway_b_.origin());
}

TEST_F(RouteStateTest, PeekingNeverWaitsForAResolution) {
  healthy(gateway_a_);
  bootstrap(origin_, testing::entrance_document(testing::entrance_content({gateway_a_.origin()}, {}, 1), signer_));
  routes_->store_decryption_key(testing::entrance_aes_key_text());
  ASSERT_EQ(resolve(), gateway_a_.origin());  // the default has no health answer
  // The next resolution is held inside the gateway's health check until the test lets it go.
  std::promise<void> release;
  healthy_after(gateway_a_, release.get_future().share());
  routes_->mark_origin_failed("https://elsewhere.example");
  std::thread slow([&] { resolve(); });
  while (gateway_a_.count("GET", std::string(kHealthPath)) < 2) std::this_thread::sleep_for(std::chrono::milliseconds(2));
  // A peek that waited for the held resolution would never come back before the release.
  auto peeked = std::async(std::launch::async, [&] { return routes_->peek_api_origin(); });
  ASSERT_EQ(peeked.wait_for(std::chrono::seconds(30)), std::future_status::ready);
  EXPECT_EQ(peeked.get(), origin_.origin());  // busy: the default, at once
  release.set_value();
  slow.join();
  EXPECT_EQ(routes_->peek_api_origin(), gateway_a_.origin());
}

TEST_F(RouteStateTest, SkippingTheDefaultNeitherChecksNorReturnsItUnlessNothingAnswers) {
  healthy(origin_);
  healthy(gateway_a_);
  bootstrap(origin_, testing::entrance_document(
                         testing::entrance_content({origin_.origin(), gateway_a_.origin()}, {}, 1), signer_));
  routes_->store_decryption_key(testing::entrance_aes_key_text());
  EXPECT_EQ(resolve(origin_.origin()), gateway_a_.origin());
  // Listed as a gateway, the default is still not probed as one.
  EXPECT_EQ(origin_.count("GET", std::string(kHealthPath)), 0u);

  gateway_a_.stop();
  routes_->mark_origin_failed(gateway_a_.origin());
  EXPECT_EQ(resolve(origin_.origin()), origin_.origin());
  EXPECT_EQ(origin_.count("GET", std::string(kHealthPath)), 0u);
}

TEST_F(RouteStateTest, RevisionsNeverGoBack) {
  healthy(origin_);
  routes_->store_decryption_key(testing::entrance_aes_key_text());
  auto gateways_now = [&] { return routes_->snapshot().content.at("gateways"); };

  bootstrap(origin_, testing::entrance_document(testing::entrance_content({"https://seven.example"}, {}, 7), signer_));
  resolve();
  EXPECT_EQ(gateways_now(), Json::array({"https://seven.example"}));

  bootstrap(origin_, testing::entrance_document(testing::entrance_content({"https://five.example"}, {}, 5), signer_));
  routes_->mark_origin_failed("https://elsewhere.example");  // forces a full resolution
  resolve();
  EXPECT_EQ(gateways_now(), Json::array({"https://seven.example"}));

  bootstrap(origin_, testing::entrance_document(testing::entrance_content({"https://seven-b.example"}, {}, 7), signer_));
  routes_->mark_origin_failed("https://elsewhere.example");
  resolve();
  EXPECT_EQ(gateways_now(), Json::array({"https://seven-b.example"}));
}

TEST_F(RouteStateTest, EntranceFilesArePassedOverUnlessSignedByThePinnedKey) {
  TestHttpsServer files(authority_);
  SigningKey stranger(9);
  const std::string pinned = signer_.public_key_text();
  healthy(origin_);
  const std::vector<std::string> file_urls = {files.origin() + "/foreign-key", files.origin() + "/forged",
                                              files.origin() + "/good-1", files.origin() + "/good-2",
                                              files.origin() + "/old"};
  bootstrap(origin_, testing::entrance_document(testing::entrance_content({}, file_urls, 3), signer_));
  routes_->store_decryption_key(testing::entrance_aes_key_text());
  ASSERT_EQ(resolve(), origin_.origin());

  auto serve = [&](const char* path, const Json& document) {
    files.on("GET", path, ScriptedResponse::json(200, base::json::dump(document)));
  };
  serve("/foreign-key", testing::entrance_document(testing::entrance_content({gateway_a_.origin()}, {}, 50), stranger));
  serve("/forged", testing::entrance_document(testing::entrance_content({gateway_a_.origin()}, {}, 50), stranger, 0x42,
                                              kApplicationId, &pinned));
  serve("/good-1", testing::entrance_document(testing::entrance_content({gateway_a_.origin()}, {}, 9), signer_));
  serve("/good-2", testing::entrance_document(testing::entrance_content({gateway_b_.origin()}, {}, 9), signer_));
  serve("/old", testing::entrance_document(testing::entrance_content({gateway_a_.origin()}, {}, 2), signer_));
  healthy(gateway_a_);
  healthy(gateway_b_);

  origin_.stop();
  routes_->mark_origin_failed(origin_.origin());
  // Equal revisions: the later candidate wins, so gateway B is the only gateway left.
  EXPECT_EQ(resolve(), gateway_b_.origin());
  EXPECT_EQ(routes_->snapshot().content.at("gateways"), Json::array({gateway_b_.origin()}));
  EXPECT_EQ(routes_->snapshot().pinned_key, pinned);
  EXPECT_EQ(files.count(), 5u);
  EXPECT_EQ(gateway_a_.count(), 0u);
}

TEST_F(RouteStateTest, ASecondProcessRestoresThePinnedDocumentFromItsCache) {
  healthy(origin_);
  healthy(gateway_a_);
  Json document = testing::entrance_document(testing::entrance_content({gateway_a_.origin()}, {}, 4), signer_);
  bootstrap(origin_, document);
  const std::string key = testing::entrance_aes_key_text();
  routes_->store_decryption_key(key);
  ASSERT_TRUE(storage::write_private_cache(dir_ / kEntranceDecryptionCache, key));
  ASSERT_EQ(resolve(), origin_.origin());
  origin_.stop();

  base::ProcessOptions options;
  options.executable = CORVANE_ROUTE_CACHE_PROBE;
  options.args = {(dir_ / kNetworkEntrancesCache).string(), origin_.origin(), authority_.ca_file().string()};
  auto run = base::run_process(options);
  ASSERT_TRUE(run) << run.error().text;
  ASSERT_TRUE(run->success()) << run->err;
  auto out = base::json::parse(run->out);
  ASSERT_TRUE(out) << run->out;
  EXPECT_EQ(out->at("pinned_key"), signer_.public_key_text());
  EXPECT_EQ(out->at("has_decryption_key"), true);
  EXPECT_EQ(out->at("content").at("revision"), 4);
  // The default origin is gone; the restored document's gateway answers.
  EXPECT_EQ(out->at("origin"), gateway_a_.origin());
  // What lies on disk is the private store's form, never the document in the clear.
  EXPECT_FALSE(fs::exists(dir_ / kNetworkEntrancesCache));
  EXPECT_TRUE(fs::exists(dir_ / "network-entrances.enc"));
}

}  // namespace
}  // namespace op
