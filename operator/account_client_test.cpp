#include "operator/account_client.h"

#include <gtest/gtest.h>

#include "base/testing/test_https_server.h"

namespace op {
namespace {

using testsupport::ScriptedResponse;

class AccountExchange : public ::testing::Test {
 protected:
  std::shared_ptr<transport::HttpsClient> client() {
    transport::HttpsClientSettings settings = operator_client_settings(true);
    settings.test_trust_file = authority_.ca_file();
    auto made = transport::HttpsClient::create(std::move(settings));
    EXPECT_TRUE(made) << made.error().text;
    return *made;
  }
  transport::HttpRequest get(std::string path) {
    transport::HttpRequest request;
    request.url = server_.origin() + path;
    return request;
  }

  testsupport::TestAuthority authority_;
  testsupport::TestHttpsServer server_{authority_};
};

// The account client's failures carry what went wrong as a kind, and the fallback client is tried
// on the kind alone: an exchange that never completed, not an answer, not an over-size body.
TEST_F(AccountExchange, SaysByItsKindWhetherAnotherRouteMayHelp) {
  ScriptedResponse cut = ScriptedResponse::json(200, "partial");
  cut.kind = ScriptedResponse::Kind::kCutBody;
  server_.on("GET", "/cut", cut);
  server_.on("GET", "/drop", ScriptedResponse::drop());
  server_.on("GET", "/big", ScriptedResponse::json(200, std::string(4097, 'a')));
  server_.on("GET", "/ok", ScriptedResponse::json(200, "{}"));
  const auto direct = client();
  for (const auto& [path, text] : {std::pair{"/cut", kReadInterrupted}, std::pair{"/drop", kConnectFailed}}) {
    SCOPED_TRACE(path);
    auto failed = send_and_read(*direct, get(path), false, 4096);
    ASSERT_FALSE(failed);
    EXPECT_EQ(failed.error().kind, base::ErrorKind::kConnection);
    EXPECT_EQ(failed.error().text, text);
  }
  auto big = send_and_read(*direct, get("/big"), false, 4096);
  ASSERT_FALSE(big);
  EXPECT_EQ(big.error().kind, base::ErrorKind::kOther);

  // The fallback reaches the same server here; what counts is whether it is asked.
  server_.clear_log();
  auto rescued = send_with_fallback(*direct, get("/drop"), true, 4096, direct.get());
  EXPECT_FALSE(rescued);
  EXPECT_EQ(server_.count("GET", "/drop"), 3u);  // twice direct, once through the fallback
  server_.clear_log();
  EXPECT_FALSE(send_with_fallback(*direct, get("/big"), true, 4096, direct.get()));
  EXPECT_EQ(server_.count("GET", "/big"), 1u);
}

}  // namespace
}  // namespace op
