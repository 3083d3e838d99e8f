/*
 * Tests the scripted server through real TLS connections. Each test makes its own authority and
 * server, and fetch() opens a new connection per request, so the tests share no state and the log
 * shows exactly the requests they sent.
 */
#include "base/testing/test_https_server.h"

// Asio's scheduler trips g++ 12's -Wnull-dereference inside Boost's own headers; the warning
// is reported at the end of the unit, so it stays off for the whole file.
#pragma GCC diagnostic ignored "-Wnull-dereference"
#include <boost/asio/connect.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http.hpp>
#include <gtest/gtest.h>

namespace testsupport {
namespace {

namespace asio = boost::asio;
namespace http = boost::beast::http;
using tcp = asio::ip::tcp;

// When error is set, the exchange failed at some step, and status and body keep their defaults of
// 0 and empty.
struct Answer {
  boost::system::error_code error;
  int status = 0;
  std::string body;
};

// A minimal client that trusts only `ca_file` and checks the name 127.0.0.1.
Answer fetch(const std::filesystem::path& ca_file, std::uint16_t port, http::verb verb,
             std::string target, std::string body = {}) {
  asio::io_context io;
  asio::ssl::context tls(asio::ssl::context::tls_client);
  Answer answer;
  tls.load_verify_file(ca_file.string(), answer.error);
  if (answer.error) return answer;
  tls.set_verify_mode(asio::ssl::verify_peer);
  asio::ssl::stream<tcp::socket> stream(io, tls);
  // A trusted signature is not enough: the certificate must also name this address, which the leaf
  // does through its IP entry.
  stream.set_verify_callback(asio::ssl::host_name_verification("127.0.0.1"));
  stream.next_layer().connect(tcp::endpoint(asio::ip::make_address("127.0.0.1"), port), answer.error);
  if (answer.error) return answer;
  stream.handshake(asio::ssl::stream_base::client, answer.error);
  if (answer.error) return answer;
  http::request<http::string_body> request(verb, target, 11);
  request.set(http::field::host, "127.0.0.1");
  request.set("X-Probe", "yes");
  request.body() = std::move(body);
  // Derives Content-Length from the body, so it must come after the body is set.
  request.prepare_payload();
  http::write(stream, request, answer.error);
  if (answer.error) return answer;
  boost::beast::flat_buffer buffer;
  http::response<http::string_body> response;
  http::read(stream, buffer, response, answer.error);
  if (answer.error) return answer;
  answer.status = response.result_int();
  answer.body = response.body();
  return answer;
}

TEST(TestHttpsServerTest, ScriptsAnswersAndLogsRequests) {
  TestAuthority authority;
  TestHttpsServer server(authority);
  server.on("GET", "/a", std::vector<ScriptedResponse>{ScriptedResponse::json(200, "first"),
                                                       ScriptedResponse::json(503, "second")});
  server.on("POST", "/b", [](const RecordedRequest& r) { return ScriptedResponse::json(201, "echo:" + r.body); });

  // The query is not part of the route's key, so this request takes the first answer scripted for
  // "/a".
  EXPECT_EQ(fetch(authority.ca_file(), server.port(), http::verb::get, "/a?x=1").body, "first");
  auto second = fetch(authority.ca_file(), server.port(), http::verb::get, "/a");
  EXPECT_EQ(second.status, 503);
  EXPECT_EQ(fetch(authority.ca_file(), server.port(), http::verb::get, "/a").body, "second");  // last repeats
  auto posted = fetch(authority.ca_file(), server.port(), http::verb::post, "/b", "hi");
  EXPECT_EQ(posted.status, 201);
  EXPECT_EQ(posted.body, "echo:hi");
  EXPECT_EQ(fetch(authority.ca_file(), server.port(), http::verb::get, "/none").status, 404);

  auto log = server.requests("GET", "/a");
  ASSERT_EQ(log.size(), 3u);
  EXPECT_EQ(log[0].query, "x=1");
  EXPECT_EQ(log[0].header("x-PROBE"), "yes");
  // Three requests for "/a", one for "/b" and the unscripted "/none", which is logged as well.
  EXPECT_EQ(server.count(), 5u);
  EXPECT_EQ(server.requests("POST", "/b").at(0).body, "hi");
}

// Neither request yields a usable answer: the first connection ends before a status line, the
// second after 7 of the 1007 bytes announced. Both are still counted, because a request is logged
// before its answer is sent.
TEST(TestHttpsServerTest, DropAndCutAreNetworkFailures) {
  TestAuthority authority;
  TestHttpsServer server(authority);
  server.on("GET", "/drop", ScriptedResponse::drop());
  ScriptedResponse cut = ScriptedResponse::json(200, "partial");
  cut.kind = ScriptedResponse::Kind::kCutBody;
  server.on("GET", "/cut", cut);
  EXPECT_TRUE(fetch(authority.ca_file(), server.port(), http::verb::get, "/drop").error);
  EXPECT_TRUE(fetch(authority.ca_file(), server.port(), http::verb::get, "/cut").error);
  EXPECT_EQ(server.count(), 2u);
}

// Both authorities bear the same name, so only their keys tell them apart. The client refuses the
// certificate during the handshake, before it sends a request, and the log stays empty.
TEST(TestHttpsServerTest, AnotherAuthorityIsNotTrusted) {
  TestAuthority authority;
  TestAuthority stranger;
  TestHttpsServer server(authority);
  server.on("GET", "/a", ScriptedResponse::json(200, "{}"));
  EXPECT_TRUE(fetch(stranger.ca_file(), server.port(), http::verb::get, "/a").error);
  EXPECT_EQ(server.count(), 0u);
}

// The request is logged before its delay begins, so a count above zero shows that the server holds
// an unanswered request. Only then is stop() timed. It ends the connection, which makes fetch()
// return and lets the client thread be joined.
TEST(TestHttpsServerTest, StopsWithOpenConnectionsAndPendingDelays) {
  TestAuthority authority;
  auto server = std::make_unique<TestHttpsServer>(authority);
  server->on("GET", "/slow", ScriptedResponse::json(200, "{}").with_delay(std::chrono::seconds(30)));
  std::thread client([&] { fetch(authority.ca_file(), server->port(), http::verb::get, "/slow"); });
  while (server->count() == 0) std::this_thread::sleep_for(std::chrono::milliseconds(5));
  auto start = std::chrono::steady_clock::now();
  server->stop();
  client.join();
  // Far short of the 30 s delay the stop must cut.
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(20));
}

}  // namespace
}  // namespace testsupport
