#include "transport/https_client.h"

#include <cstdlib>

#include <gtest/gtest.h>

#include "base/base64.h"
#include "base/testing/connect_proxy.h"
#include "base/testing/test_https_server.h"
#include "storage/atomic_file.h"

namespace transport {
namespace {

using testsupport::ScriptedResponse;

// Settings of the tests' own: a user agent and one default header.
HttpsClientSettings test_settings() {
  HttpsClientSettings settings;
  settings.user_agent = "Transport-Test/1";
  settings.default_headers = {{"x-client-platform", "linux"}};
  return settings;
}

class HttpsClientTest : public ::testing::Test {
 protected:
  std::shared_ptr<HttpsClient> client(std::function<void(HttpsClientSettings&)> adjust = {}) {
    HttpsClientSettings settings = test_settings();
    settings.test_trust_file = authority_.ca_file();
    if (adjust) adjust(settings);
    auto made = HttpsClient::create(std::move(settings));
    EXPECT_TRUE(made) << made.error().text;
    return *made;
  }
  HttpRequest get(std::string path) {
    HttpRequest request;
    request.url = server_.origin() + path;
    return request;
  }

  testsupport::TestAuthority authority_;
  testsupport::TestHttpsServer server_{authority_};
};

TEST_F(HttpsClientTest, SendsItsHeadersAndHandsBackRedirects) {
  server_.on("GET", "/moved", ScriptedResponse::json(302, "{}").with_header("Location", server_.origin() + "/there"));
  HttpRequest request = get("/moved?a=1");
  request.headers.emplace_back("X-Client-Platform", "windows");
  auto response = client()->send(request, 1024);
  ASSERT_TRUE(response);
  EXPECT_EQ(response->status, 302);
  ASSERT_EQ(server_.count(), 1u);  // the redirect was not followed
  auto logged = server_.requests().at(0);
  EXPECT_EQ(logged.header("user-agent"), "Transport-Test/1");
  EXPECT_EQ(logged.query, "a=1");
  // The request's own header replaces the default of the same name, whatever its case.
  EXPECT_EQ(logged.headers.count("x-client-platform"), 1u);
  EXPECT_EQ(logged.header("x-client-platform"), "windows");
}

TEST_F(HttpsClientTest, BodyCapIsExact) {
  server_.on("GET", "/exact", ScriptedResponse::json(200, std::string(4096, 'a')));
  server_.on("GET", "/over", ScriptedResponse::json(200, std::string(4097, 'a')));
  auto exact = client()->send(get("/exact"), 4096);
  ASSERT_TRUE(exact);
  EXPECT_EQ(exact->body.size(), 4096u);
  auto over = client()->send(get("/over"), 4096);
  ASSERT_FALSE(over);
  EXPECT_EQ(over.error().kind, HttpFailureKind::kOverCap);
}

TEST_F(HttpsClientTest, FailuresAreToldApartByWhereTheyHappen) {
  ScriptedResponse cut = ScriptedResponse::json(200, "partial");
  cut.kind = ScriptedResponse::Kind::kCutBody;
  server_.on("GET", "/cut", cut);
  server_.on("GET", "/drop", ScriptedResponse::drop());
  server_.on("GET", "/slow", ScriptedResponse::json(200, "{}").with_delay(std::chrono::milliseconds(2000)));

  EXPECT_EQ(client()->send(get("/cut"), 1024).error().kind, HttpFailureKind::kWhileReading);
  EXPECT_EQ(client()->send(get("/drop"), 1024).error().kind, HttpFailureKind::kBeforeStatus);
  HttpRequest slow = get("/slow");
  slow.timeout = std::chrono::milliseconds(200);
  EXPECT_EQ(client()->send(slow, 1024).error().kind, HttpFailureKind::kBeforeStatus);

  // Plain http never leaves the client.
  HttpRequest plain;
  plain.url = "http://127.0.0.1:" + std::to_string(server_.port()) + "/x";
  EXPECT_EQ(client()->send(plain, 1024).error().kind, HttpFailureKind::kBeforeStatus);
  EXPECT_EQ(server_.count("GET", "/x"), 0u);
}

TEST_F(HttpsClientTest, VerifiesCertificatesWithoutTheTestAuthority) {
  server_.on("GET", "/a", ScriptedResponse::json(200, "{}"));
  auto untrusting = client([](HttpsClientSettings& s) { s.test_trust_file.reset(); });
  auto response = untrusting->send(get("/a"), 1024);
  ASSERT_FALSE(response);
  EXPECT_EQ(response.error().kind, HttpFailureKind::kBeforeStatus);
  EXPECT_EQ(server_.count("GET", "/a"), 0u);
}

TEST_F(HttpsClientTest, ExtraAuthorityFileMayHoldSeveralAndMustHoldOne) {
  server_.on("GET", "/a", ScriptedResponse::json(200, "{}"));
  testsupport::TestAuthority other;
  const auto dir = other.ca_file().parent_path();
  // Every certificate of a bundle is trusted, not only its first.
  const auto bundle = dir / "bundle.pem";
  ASSERT_TRUE(storage::write_file_atomic(bundle, other.ca_pem() + authority_.ca_pem()));
  auto response = client([&](HttpsClientSettings& s) { s.test_trust_file = bundle; })->send(get("/a"), 1024);
  ASSERT_TRUE(response) << response.error().detail;
  EXPECT_EQ(response->status, 200);

  auto wrong = client([&](HttpsClientSettings& s) { s.test_trust_file = other.ca_file(); })->send(get("/a"), 1024);
  ASSERT_FALSE(wrong);
  EXPECT_EQ(wrong.error().kind, HttpFailureKind::kBeforeStatus);

  const auto empty = dir / "empty.pem";
  ASSERT_TRUE(storage::write_file_atomic(empty, "not a certificate\n"));
  for (const auto& file : {empty, dir / "missing.pem"}) {
    HttpsClientSettings settings = test_settings();
    settings.test_trust_file = file;
    EXPECT_FALSE(HttpsClient::create(std::move(settings))) << file;
  }
  EXPECT_EQ(server_.count("GET", "/a"), 1u);
}

TEST(TrustFileTest, TakesOneAbsolutePemFileWithACertificate) {
  testsupport::TestAuthority authority;
  EXPECT_EQ(read_trust_file(authority.ca_file()).value(), authority.ca_file());

  auto relative = read_trust_file("run/operator-ca/ca.crt");
  ASSERT_FALSE(relative);
  EXPECT_EQ(relative.error().text, "the trusted authority file run/operator-ca/ca.crt is not an absolute path");
  auto missing = read_trust_file(authority.ca_file().parent_path() / "none.crt");
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().text.rfind("cannot read", 0), 0u) << missing.error().text;
}

TEST_F(HttpsClientTest, IgnoresTheEnvironmentsProxy) {
  server_.on("GET", "/a", ScriptedResponse::json(200, "{}"));
  ::setenv("https_proxy", "http://127.0.0.1:9", 1);
  ::setenv("HTTPS_PROXY", "http://127.0.0.1:9", 1);
  auto response = client()->send(get("/a"), 1024);
  ::unsetenv("https_proxy");
  ::unsetenv("HTTPS_PROXY");
  ASSERT_TRUE(response) << response.error().detail;
  EXPECT_EQ(response->status, 200);
}

TEST_F(HttpsClientTest, GoesThroughTheUpstreamProxyWithItsCredentials) {
  server_.on("GET", "/a", ScriptedResponse::json(200, "{}"));
  testsupport::ConnectProxy proxy;
  auto proxied = client([&](HttpsClientSettings& s) {
    s.proxy = ProxySettings{proxy.url(), std::make_pair(std::string("user"), std::string("secret"))};
  });
  auto response = proxied->send(get("/a"), 1024);
  ASSERT_TRUE(response) << response.error().detail;
  EXPECT_EQ(response->status, 200);
  EXPECT_EQ(proxy.tunnels(), std::vector<std::string>{"127.0.0.1:" + std::to_string(server_.port())});
  EXPECT_EQ(proxy.authorizations(), std::vector<std::string>{"Basic " + base::base64_encode("user:secret")});
}

TEST(ProxyUrlTest, ReadsWhatUsersType) {
  struct Case {
    std::string in;
    std::optional<std::string> out;
  };
  const std::vector<Case> cases = {
      {"127.0.0.1:7890", "http://127.0.0.1:7890"},
      {"http://proxy.example:8080", "http://proxy.example:8080"},
      {"https://proxy.example", "https://proxy.example:443"},
      {"socks5://127.0.0.1:1080", "socks5://127.0.0.1:1080"},
      {"socks5h://localhost:1080", "socks5h://localhost:1080"},
      {"user:p%40ss@127.0.0.1:3128", "http://user:p%40ss@127.0.0.1:3128"},
      {"ftp://proxy.example:21", std::nullopt},
      {"http://proxy.example:8080/path", std::nullopt},
      {"http://", std::nullopt},
      {"not a url at all", std::nullopt},
  };
  for (const auto& c : cases) {
    auto got = normalize_proxy_url(c.in);
    if (c.out) {
      ASSERT_TRUE(got) << c.in << ": " << got.error().text;
      EXPECT_EQ(*got, *c.out) << c.in;
    } else {
      EXPECT_FALSE(got) << c.in << " gave " << *got;
    }
  }
}

}  // namespace
}  // namespace transport
