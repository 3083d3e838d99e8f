// The test bridge's HTTP side: commands answered the way the shell answers them, events on the
// window's stream, and a stop that ends every connection.
#include "app/test_bridge/bridge_server.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <string>
#include <thread>

#include <gtest/gtest.h>

#include "platform/shell/bridge.h"

namespace test_bridge {
namespace {

using nlohmann::json;
using namespace std::chrono_literals;

// One plain HTTP/1.1 exchange over a fresh connection; answers the raw response text.
class Connection {
 public:
  explicit Connection(std::uint16_t port) {
    fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(port);
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    connected_ = ::connect(fd_, reinterpret_cast<const sockaddr*>(&address), sizeof(address)) == 0;
    timeval limit{5, 0};
    ::setsockopt(fd_, SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof(limit));
  }
  ~Connection() { ::close(fd_); }
  bool connected() const { return connected_; }
  // Reads wait as long as a loaded machine may need to move a large body.
  void patient() {
    timeval limit{120, 0};
    ::setsockopt(fd_, SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof(limit));
  }
  // Writes what the peer takes; a peer that closes early ends the writing without a signal.
  void send_all_unchecked(const std::string& text) {
    std::size_t at = 0;
    while (at < text.size()) {
      const ssize_t n = ::send(fd_, text.data() + at, text.size() - at, MSG_NOSIGNAL);
      if (n <= 0) return;
      at += static_cast<std::size_t>(n);
    }
  }
  void send(const std::string& text) { ASSERT_EQ(::write(fd_, text.data(), text.size()), static_cast<ssize_t>(text.size())); }
  // Reads until `marker` was seen (or the peer closed, or five seconds passed).
  std::string read_until(const std::string& marker) {
    char buffer[4096];
    while (received_.find(marker) == std::string::npos) {
      const ssize_t n = ::read(fd_, buffer, sizeof buffer);
      if (n <= 0) break;
      received_.append(buffer, static_cast<std::size_t>(n));
    }
    return received_;
  }

 private:
  int fd_ = -1;
  bool connected_ = false;
  std::string received_;
};

std::string post(const std::string& command, const std::string& body) {
  return "POST /" + command + " HTTP/1.1\r\nHost: ipc.localhost\r\nOrigin: http://127.0.0.1:5\r\n" +
         "Content-Type: text/plain;charset=UTF-8\r\nContent-Length: " + std::to_string(body.size()) +
         "\r\nConnection: close\r\n\r\n" + body;
}

class BridgeServerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    auto started = BridgeServer::start(0, [this](std::string name, json args, std::string label, Reply reply) {
      calls_.push_back(name + " " + args.dump() + " " + label);
      if (name == "fails") return reply(base::fail("更新任务正在进行"));
      if (name == "later") {
        std::thread([reply] {
          std::this_thread::sleep_for(50ms);
          reply(json{{"late", true}});
        }).detach();
        return;
      }
      reply(json{{"echo", args}});
    });
    ASSERT_TRUE(started) << started.error().text;
    server_ = std::move(*started);
  }

  std::vector<std::string> calls_;
  std::unique_ptr<BridgeServer> server_;
};

TEST_F(BridgeServerTest, AnswersCommandsAsTheShellDoes) {
  struct Case {
    std::string request;
    std::string status_line;
    std::string type;
    std::string body;
  } cases[] = {
      {post("desktop%5Fstatus", "{\"a\":1}"), "HTTP/1.1 200", "application/json", "{\"echo\":{\"a\":1}}"},
      {post("desktop_status", ""), "HTTP/1.1 200", "application/json", "{\"echo\":{}}"},
      {post("fails", "{}"), "HTTP/1.1 400", "text/plain;charset=utf-8", "更新任务正在进行"},
      {post("later", "{}"), "HTTP/1.1 200", "application/json", "{\"late\":true}"},
      {post("x", "not json"), "HTTP/1.1 400", "text/plain;charset=utf-8", "invalid arguments for command `x`: not JSON"},
      {"GET /desktop_status HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n", "HTTP/1.1 405", "text/plain",
       "commands are sent with POST"},
  };
  for (const auto& c : cases) {
    Connection connection(server_->port());
    ASSERT_TRUE(connection.connected());
    connection.send(c.request);
    const std::string response = connection.read_until(c.body);
    EXPECT_EQ(response.rfind(c.status_line, 0), 0u) << response;
    EXPECT_NE(response.find("Content-Type: " + c.type), std::string::npos) << response;
    EXPECT_NE(response.find("\r\n\r\n" + c.body), std::string::npos) << response;
  }
  // The page's origin may read the answer.
  Connection connection(server_->port());
  connection.send(post("desktop_status", "{}"));
  EXPECT_NE(connection.read_until("echo").find("Access-Control-Allow-Origin: http://127.0.0.1:5"), std::string::npos);
  EXPECT_EQ(calls_.front(), "desktop_status {\"a\":1} main");
}

TEST_F(BridgeServerTest, ABodyOverTheShellsLimitIsNotReadAndOneAtItIsAnswered) {
  // Bodies that are not JSON, so an answer comes back as soon as the body was read whole.
  for (const std::size_t size : {platform::shell::kMaxRequestBodyBytes, platform::shell::kMaxRequestBodyBytes + 1}) {
    const bool over = size > platform::shell::kMaxRequestBodyBytes;
    SCOPED_TRACE(over ? "over the limit" : "at the limit");
    Connection connection(server_->port());
    ASSERT_TRUE(connection.connected());
    connection.patient();
    // Sent whole from another thread, as a page would: a refusing server may stop reading early.
    const std::string request = post("x", std::string(size, 'x'));
    std::thread writer([&] { connection.send_all_unchecked(request); });
    const std::string response = connection.read_until("not JSON");
    writer.join();
    if (over) {
      EXPECT_EQ(response.find("HTTP/1.1"), std::string::npos) << response.substr(0, 200);
    } else {
      EXPECT_EQ(response.rfind("HTTP/1.1 400", 0), 0u) << response.substr(0, 200);
    }
  }
}

TEST_F(BridgeServerTest, StreamsEventsToTheirWindowAndStopEndsTheStream) {
  Connection main(server_->port());
  Connection other(server_->port());
  main.send("GET /__events?window=main HTTP/1.1\r\nHost: x\r\n\r\n");
  other.send("GET /__events?window=support-menu HTTP/1.1\r\nHost: x\r\n\r\n");
  EXPECT_NE(main.read_until(": window main").find("Content-Type: text/event-stream"), std::string::npos);
  other.read_until(": window support-menu");
  ASSERT_EQ(server_->open_streams("main"), 1);
  ASSERT_EQ(server_->open_streams("support-menu"), 1);

  server_->publish("main", "corvane-tray-action", "dashboard");
  server_->publish("", "update-progress", json{{"downloaded", 1}});
  const std::string to_main = main.read_until("update-progress");
  EXPECT_NE(to_main.find("data: {\"event\":\"corvane-tray-action\",\"payload\":\"dashboard\"}\r\n\r\n"),
            std::string::npos);
  EXPECT_NE(to_main.find("data: {\"event\":\"update-progress\",\"payload\":{\"downloaded\":1}}"), std::string::npos);
  const std::string to_other = other.read_until("update-progress");
  EXPECT_EQ(to_other.find("corvane-tray-action"), std::string::npos);
  EXPECT_NE(to_other.find("update-progress"), std::string::npos);

  server_->stop();
  // The stream ends: a read now finds the end of the connection instead of waiting.
  const auto before = main.read_until("never sent");
  EXPECT_EQ(server_->open_streams("main"), 0);
  Connection late(server_->port());
  EXPECT_FALSE(late.connected());
  (void)before;
}

}  // namespace
}  // namespace test_bridge
