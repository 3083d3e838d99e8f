/*
 * Tests the controller client against real loopback sockets. ScriptedServer runs on its own thread
 * and gives the client raw bytes, silence or a cut-off answer, while the test checks the result
 * and the request head that arrived. The last test repeats the main outcomes against a test kernel
 * and is skipped when the build has none. Most cases use patient limits so that a slow machine
 * does not fail them; only the time-out cases use the build's own.
 */
#include "engine/controller.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <stdlib.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <functional>
#include <mutex>
#include <thread>

#include <fmt/format.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "engine/test_kernel.h"

namespace engine {
namespace {

using namespace std::chrono_literals;
using ::testing::HasSubstr;

const std::string kSecret(64, 'c');

// A loopback server that answers each request with what the script says. The script sees the
// request head; it answers raw bytes, and with `hang` set the connection is then held open
// without another byte until the server goes or kHangLimit has passed.
class ScriptedServer {
 public:
  // Far longer than any limit a silent server is met with here, so a client that waited for it
  // to give up instead of giving up itself takes this long.
  static constexpr auto kHangLimit = 30s;
  // With `hang` set, `bytes` is still sent first; an empty `bytes` therefore means a server that
  // accepts and says nothing.
  struct Answer {
    std::string bytes;
    bool hang = false;
  };
  using Script = std::function<Answer(const std::string& head)>;

  // Once constructed, the server is ready: the socket already listens before the thread starts, so
  // a client connecting early waits in the backlog and is not refused.
  explicit ScriptedServer(Script script) : script_(std::move(script)) {
    fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    // The port in addr is still 0, so the system picks a free one and getsockname reads it back.
    // Servers in different tests therefore cannot collide on a fixed port.
    socklen_t len = sizeof addr;
    ::bind(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
    ::listen(fd_, 8);
    ::getsockname(fd_, reinterpret_cast<sockaddr*>(&addr), &len);
    port_ = ntohs(addr.sin_port);
    // Started in the constructor's body, after every member exists, including the mutex that is
    // declared below the thread.
    thread_ = std::thread([this] { serve(); });
  }
  ~ScriptedServer() {
    // The flag comes first, or join would wait forever; the socket is closed only after the join,
    // because the thread still polls it until then.
    stop_ = true;
    thread_.join();
    ::close(fd_);
  }

  // With the limits of a kernel that answers: the server answers, however slowly it is let run.
  ControllerEndpoint endpoint() const {
    return ControllerEndpoint{fmt::format("127.0.0.1:{}", port_), kSecret, kSecret.substr(0, 16), {},
                              testing::kPatientControllerLimits};
  }
  // With the build's limits, for a server that never answers.
  ControllerEndpoint endpoint_with_product_limits() const {
    auto e = endpoint();
    e.limits = {};
    return e;
  }
  // Returns a copy under the lock, since the server thread may be storing the next head. It is
  // written before the answer is sent, so a client that has its answer will find its own request
  // here.
  std::string last_head() {
    std::lock_guard lock(mutex_);
    return last_head_;
  }

 private:
  // Polls in steps of 20 ms so that a raised stop_ is noticed soon even when nobody connects.
  // False means that the server is shutting down.
  bool wait_readable(int fd) {
    while (!stop_) {
      pollfd p{fd, POLLIN, 0};
      if (::poll(&p, 1, 20) > 0) return true;
    }
    return false;
  }

  // Handles one connection at a time, so a hanging answer also holds up later clients of the same
  // server.
  void serve() {
    while (wait_readable(fd_)) {
      int c = ::accept4(fd_, nullptr, nullptr, SOCK_CLOEXEC);
      if (c < 0) continue;
      std::string head;
      char buf[4096];
      // The head may arrive in several reads, so reading goes on until the blank line that ends
      // it. A client that closes early leaves a partial head, which is still recorded and given to
      // the script.
      while (head.find("\r\n\r\n") == std::string::npos && wait_readable(c)) {
        ssize_t n = ::read(c, buf, sizeof buf);
        if (n <= 0) break;
        head.append(buf, static_cast<std::size_t>(n));
      }
      {
        std::lock_guard lock(mutex_);
        last_head_ = head;
      }
      Answer a = script_(head);
      std::string_view rest(a.bytes);
      // send may take only part of a large answer, such as the 2 MiB ones, so the rest is sent in
      // further rounds. MSG_NOSIGNAL is needed because the client hangs up early in the cap tests,
      // and SIGPIPE would end the test process.
      while (!rest.empty()) {
        ssize_t n = ::send(c, rest.data(), rest.size(), MSG_NOSIGNAL);
        if (n <= 0) break;
        rest.remove_prefix(static_cast<std::size_t>(n));
      }
      if (a.hang) {
        const auto until = std::chrono::steady_clock::now() + kHangLimit;
        while (!stop_ && std::chrono::steady_clock::now() < until) std::this_thread::sleep_for(10ms);
      }
      ::close(c);
    }
  }

  Script script_;
  int fd_ = -1;
  std::uint16_t port_ = 0;
  std::atomic<bool> stop_{false};
  std::thread thread_;
  std::mutex mutex_;
  std::string last_head_;
};

// `extra` is placed straight before the blank line, so each header in it has to bring its own
// "\r\n".
std::string http(int status, std::string_view body, std::string_view extra = "") {
  return fmt::format("HTTP/1.1 {} X\r\nContent-Length: {}\r\nConnection: close\r\n{}\r\n{}", status, body.size(),
                     extra, body);
}

// Captures the bytes by value, because the script outlives this call and runs on the server's
// thread.
ScriptedServer::Script always(std::string bytes) {
  return [bytes](const std::string&) { return ScriptedServer::Answer{bytes}; };
}

TEST(ControllerRequest, GetSendsTheSecretAndAnswersTheParsedBody) {
  ScriptedServer server(always(http(200, R"({"version":"v1"})")));
  auto r = controller_request(server.endpoint(), "/version", false);
  ASSERT_TRUE(r) << r.error().text;
  EXPECT_EQ((*r)["version"], "v1");
  auto head = server.last_head();
  EXPECT_THAT(head, ::testing::StartsWith("GET /version HTTP/1.1\r\n"));
  EXPECT_THAT(head, HasSubstr("Authorization: Bearer " + kSecret + "\r\n"));
}

TEST(ControllerRequest, StatusAndBodyOutcomes) {
  // `value` set means success with exactly that JSON, where null is a real expected value; unset
  // means failure with `error`. The 404 rows show that only a DELETE below "/connections/"
  // forgives a missing target, and the redirect row that its own status is reported and the new
  // location is not visited.
  struct Case {
    std::string answer;
    std::string path;
    bool del;
    std::optional<nlohmann::json> value;
    std::string error;
  } cases[] = {
      {http(200, ""), "/version", false, std::nullopt, "内核返回格式无效"},
      {http(200, "not json"), "/version", false, std::nullopt, "内核返回格式无效"},
      {http(404, "{}"), "/connections", false, std::nullopt, "内核接口返回 404"},
      {http(404, "{}"), "/connections/abc", true, nlohmann::json(nullptr), ""},
      {http(404, "{}"), "/connections/", true, nlohmann::json(nullptr), ""},
      {http(404, "{}"), "/configs", true, std::nullopt, "内核接口返回 404"},
      {http(404, "{}"), "/connections", true, std::nullopt, "内核接口返回 404"},
      {"HTTP/1.1 204 No Content\r\nConnection: close\r\n\r\n", "/connections", true, nlohmann::json(nullptr), ""},
      {http(200, "garbage that is never read"), "/connections/x", true, nlohmann::json(nullptr), ""},
      {http(302, "", "Location: http://127.0.0.1:1/elsewhere\r\n"), "/version", false, std::nullopt,
       "内核接口返回 302"},
      {http(401, R"({"message":"Unauthorized"})"), "/proxies", false, std::nullopt, "内核接口返回 401"},
      {http(500, "{}"), "/connections/abc", true, std::nullopt, "内核接口返回 500"},
  };
  for (const auto& c : cases) {
    ScriptedServer server(always(c.answer));
    auto r = controller_request(server.endpoint(), c.path, c.del);
    if (c.value) {
      ASSERT_TRUE(r) << c.path << ": " << r.error().text;
      EXPECT_EQ(*r, *c.value) << c.path;
    } else {
      ASSERT_FALSE(r) << c.path;
      EXPECT_EQ(r.error().text, c.error) << c.path;
    }
    // Checked for failures too: the right request must have gone out even when its answer is
    // refused.
    EXPECT_THAT(server.last_head(), ::testing::StartsWith(std::string(c.del ? "DELETE " : "GET ") + c.path + " "));
  }
}

TEST(ControllerRequest, AnswersAreCappedAtTwoMebibytes) {
  const std::size_t cap = 2'097'152;
  // The two quotes count towards the body, so cap - 2 letters make exactly cap bytes of valid
  // JSON.
  std::string at_cap = "\"" + std::string(cap - 2, 'a') + "\"";
  ScriptedServer fits(always(http(200, at_cap)));
  auto r = controller_request(fits.endpoint(), "/connections", false);
  ASSERT_TRUE(r) << r.error().text;
  EXPECT_EQ(r->get_ref<const std::string&>().size(), cap - 2);

  // A trailing space is still valid JSON, so only the size can be the reason for refusing this
  // answer.
  ScriptedServer over(always(http(200, at_cap + " ")));
  EXPECT_EQ(controller_request(over.endpoint(), "/connections", false).error().text, "内核状态超过大小限制");

  // Without a length the answer is cut off as well.
  ScriptedServer streamed(always("HTTP/1.1 200 OK\r\nConnection: close\r\n\r\n" + at_cap + "  "));
  EXPECT_EQ(controller_request(streamed.endpoint(), "/connections", false).error().text, "内核状态超过大小限制");
}

TEST(ControllerRequest, TransportFailures) {
  // Nothing listens.
  auto closed = ControllerEndpoint{fmt::format("127.0.0.1:{}", testing::free_port()), kSecret, "", {}};
  // free_port gives a port that no server here holds, so the connection is refused and no status
  // arrives.
  EXPECT_EQ(controller_request(closed, "/version", false).error().text, "无法访问当前内核控制接口");

  // Accepted and never answered: given up after the build's 2 s. A client without a limit of its
  // own would wait for the server to give up (kHangLimit); load only stretches the 2 s a little.
  ScriptedServer silent([](const std::string&) { return ScriptedServer::Answer{"", true}; });
  auto start = std::chrono::steady_clock::now();
  EXPECT_EQ(controller_request(silent.endpoint_with_product_limits(), "/version", false).error().text,
            "无法访问当前内核控制接口");
  auto took = std::chrono::steady_clock::now() - start;
  // The lower bound shows that the client really waited for its 2 s limit and did not fail at
  // once; the upper one, 20 s, lies well below the 30 s after which the server would hang up.
  EXPECT_GE(took, 1900ms);
  EXPECT_LT(took, ScriptedServer::kHangLimit * 2 / 3);

  // An endpoint's own request limit replaces the build's: longer here, so waiting it out shows it.
  ScriptedServer also_silent([](const std::string&) { return ScriptedServer::Answer{"", true}; });
  auto longer = also_silent.endpoint_with_product_limits();
  // Set on this copy of the endpoint only. The lower bound of 2900 ms below cannot be met by the
  // build's 2 s, so passing it proves that this value was used.
  longer.limits.request = 3s;
  start = std::chrono::steady_clock::now();
  EXPECT_EQ(controller_request(longer, "/version", false).error().text, "无法访问当前内核控制接口");
  took = std::chrono::steady_clock::now() - start;
  EXPECT_GE(took, 2900ms);
  EXPECT_LT(took, ScriptedServer::kHangLimit * 2 / 3);

  // The status arrived, then the connection ended before the body.
  ScriptedServer partial([](const std::string&) {
    // Promises 100 bytes and sends 5. Because a 200 was received, this is a failed read and not an
    // unreachable controller.
    return ScriptedServer::Answer{"HTTP/1.1 200 OK\r\nContent-Length: 100\r\n\r\n{\"a\":"};
  });
  EXPECT_EQ(controller_request(partial.endpoint(), "/version", false).error().text, "读取内核状态失败");

  // A malformed address is the URL parser's own complaint.
  auto bad = ControllerEndpoint{"127.0.0.1:99999", kSecret, "", {}};
  // 99999 is above the highest port, 65535, so parsing fails before any connection is tried. Only
  // the difference from the unreachable text is checked, as the wording belongs to the parser.
  auto r = controller_request(bad, "/version", false);
  ASSERT_FALSE(r);
  EXPECT_NE(r.error().text, "无法访问当前内核控制接口");
  EXPECT_FALSE(r.error().text.empty());
}

TEST(ControllerRequest, GoesStraightToLoopbackWhateverTheProxySettings) {
  ScriptedServer server(always(http(200, "true")));
  // The proxy points at a port without a server, so a request that obeyed the variables would
  // fail. The no_proxy variables are removed as well, since they could exempt loopback and hide
  // the mistake.
  const auto proxy = fmt::format("http://127.0.0.1:{}", testing::free_port());
  for (const char* name : {"http_proxy", "HTTP_PROXY", "all_proxy", "ALL_PROXY"}) ::setenv(name, proxy.c_str(), 1);
  ::unsetenv("no_proxy");
  ::unsetenv("NO_PROXY");
  auto r = controller_request(server.endpoint(), "/version", false);
  // Cleared before the assertion, which leaves the test on failure and would otherwise pass the
  // proxy settings on to later tests in the process.
  for (const char* name : {"http_proxy", "HTTP_PROXY", "all_proxy", "ALL_PROXY"}) ::unsetenv(name);
  ASSERT_TRUE(r) << r.error().text;
  EXPECT_EQ(*r, true);
}

TEST(ControllerRequest, PathsArePercentEncodedAsTheUrlRulesSay) {
  // Each of the two Chinese characters is three UTF-8 bytes and so becomes three escapes; the
  // space becomes %20 and the slashes stay.
  EXPECT_EQ(encode_url_path("/proxies/线路 A"), "/proxies/%E7%BA%BF%E8%B7%AF%20A");
  EXPECT_EQ(encode_url_path("/proxies/a?b#c\"{}"), "/proxies/a%3Fb%23c%22%7B%7D");
  EXPECT_EQ(encode_url_path("/connections/a-1"), "/connections/a-1");
  // Confirms that the encoded form is what goes over the wire, and that curl does not encode it
  // again.
  ScriptedServer server(always(http(200, "{}")));
  ASSERT_TRUE(controller_request(server.endpoint(), "/proxies/线路 A", false));
  EXPECT_THAT(server.last_head(), ::testing::StartsWith("GET /proxies/%E7%BA%BF%E8%B7%AF%20A HTTP/1.1"));
}

TEST(ControllerRequest, ExchangesWithABodyUseTheSameClient) {
  ScriptedServer server(always("HTTP/1.1 204 No Content\r\nConnection: close\r\n\r\n"));
  ControllerExchange put;
  put.method = "PUT";
  put.path = "/proxies/CORVANE";
  put.body = R"({"name":"line-a"})";
  // Nothing in the answer is needed, so success has to come from the status alone.
  put.read_body = false;
  auto r = controller_exchange(server.endpoint(), put);
  ASSERT_TRUE(r) << r.error().text;
  EXPECT_EQ(r->status, 204);
  auto head = server.last_head();
  EXPECT_THAT(head, ::testing::StartsWith("PUT /proxies/CORVANE HTTP/1.1"));
  EXPECT_THAT(head, HasSubstr("Content-Type: application/json"));
  EXPECT_THAT(head, HasSubstr("Authorization: Bearer " + kSecret));
}

TEST(ControllerRequest, AgainstTheStandInKernel) {
  testing::RunningKernel kernel;
  if (!kernel.child) GTEST_SKIP() << "no kernel in this build";
  ASSERT_TRUE(kernel.ready());
  auto version = controller_request(kernel.runtime.endpoint, "/version", false);
  ASSERT_TRUE(version) << version.error().text;
  EXPECT_TRUE(version->contains("version"));

  // A copy, so the kernel's own endpoint keeps the right secret for the requests that follow.
  auto wrong = kernel.runtime.endpoint;
  wrong.secret = std::string(64, '0');
  EXPECT_EQ(controller_request(wrong, "/version", false).error().text, "内核接口返回 401");

  // The kernel pads its answers to the size it is told.
  kernel.install.control({{"answer_size_bytes", 2'097'152}});
  auto at_cap = controller_request(kernel.runtime.endpoint, "/version", false);
  EXPECT_TRUE(at_cap) << at_cap.error().text;
  kernel.install.control({{"answer_size_bytes", 2'097'153}});
  // One byte past the cap must fail although the request just before it, at exactly 2097152 bytes,
  // went through.
  EXPECT_EQ(controller_request(kernel.runtime.endpoint, "/version", false).error().text, "内核状态超过大小限制");
}

}  // namespace
}  // namespace engine
