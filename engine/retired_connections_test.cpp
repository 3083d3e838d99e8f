/*
 * Covers the clean-up on two levels: functions for group members and time stamps, then a running
 * kernel with real tunnels. The fixture sends its tunnels through a local proxy named A to a
 * listening sink, and builds records saying that the choice moved from A to DIRECT, while the
 * kernel itself keeps its configuration. Counting the kernel's open connections after a call shows
 * whether the clean-up acted or held back.
 */
#include "engine/retired_connections.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include "base/testing/connect_proxy.h"
#include "engine/kernel_files.h"
#include "engine/test_kernel.h"

namespace engine {
namespace {

using nlohmann::json;
using namespace std::chrono_literals;

TEST(RetiredConnections, MembersOfTheClientGroup) {
  json old_auto = {{"proxies", {{{"name", "A"}}, {{"name", "B"}}, {{"name", "C"}}}},
                   {"proxy-groups", {{{"name", "CORVANE"}, {"type", "url-test"}, {"proxies", {"A", "B", "C", "DIRECT", "ghost"}}}}}};
  json new_select = {{"proxy-groups", {{{"name", "CORVANE"}, {"type", "select"}, {"proxies", {"B", "A", "C"}}}}}};
  // The url-test group counts each declared member; DIRECT is built in and ghost has no proxy
  // entry. The select group below counts its first entry, B.
  EXPECT_EQ(*old_line_members(old_auto), (std::set<std::string>{"A", "B", "C"}));
  EXPECT_EQ(new_line_members(new_select), (std::set<std::string>{"B"}));
  EXPECT_EQ(*old_line_members(json{{"proxies", {{{"name", "B"}}}}, {"proxy-groups", new_select["proxy-groups"]}}),
            (std::set<std::string>{"B"}));
  EXPECT_TRUE(new_line_members(json::object()).empty());

  struct Case {
    json config;
    std::string_view want;
  };
  // Each case passes the check that stopped the one before: no proxies, no groups, no client
  // group, no member list.
  for (const auto& c : {Case{json::object(), kOldLineProxiesInvalid},
                        Case{{{"proxies", json::array()}}, kOldLineGroupsInvalid},
                        Case{{{"proxies", json::array()}, {"proxy-groups", {{{"name", "other"}}}}}, kOldLineGroupsInvalid},
                        Case{{{"proxies", json::array()}, {"proxy-groups", {{{"name", "CORVANE"}}}}}, kOldLineMembersInvalid}})
    EXPECT_EQ(old_line_members(c.config).error().text, c.want);
}

TEST(RetiredConnections, Rfc3339TimesBecomeFileTimes) {
  auto epoch = parse_rfc3339_file_time("1970-01-01T00:00:00Z");
  ASSERT_TRUE(epoch);
  EXPECT_EQ(*epoch, 116444736000000000u);
  EXPECT_EQ(*parse_rfc3339_file_time("1970-01-01T08:00:00.5+08:00"), 116444736005000000u);
  // The remainder is the part below one second: nine digits cut to seven.
  EXPECT_EQ(*parse_rfc3339_file_time("2026-01-02T03:04:05.123456789Z") % 10'000'000, 1234567u);
  // In turn: empty, no date, no zone, month 13, and a dot without digits.
  for (auto bad : {"", "yesterday", "2026-01-02 03:04:05", "2026-13-02T03:04:05Z", "2026-01-02T03:04:05.Z"})
    EXPECT_FALSE(parse_rfc3339_file_time(bad)) << bad;
  EXPECT_EQ(file_time_of(std::chrono::system_clock::time_point{}), 116444736000000000u);
}

// A listener whose connections are held open by the system's accept queue.
struct Sink {
  // The port stays zero for bind, which picks a free one that getsockname reads back. Nothing
  // calls accept: the system completes the handshakes, and a backlog of 128 leaves room for the 40
  // tunnels.
  Sink() {
    fd = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in sa{};
    sa.sin_family = AF_INET;
    ::inet_pton(AF_INET, "127.0.0.1", &sa.sin_addr);
    ::bind(fd, reinterpret_cast<sockaddr*>(&sa), sizeof sa);
    ::listen(fd, 128);
    socklen_t len = sizeof sa;
    ::getsockname(fd, reinterpret_cast<sockaddr*>(&sa), &len);
    port = ntohs(sa.sin_port);
  }
  ~Sink() { ::close(fd); }
  int fd = -1;
  std::uint16_t port = 0;
};

// A CONNECT tunnel through the kernel's mixed port; the socket stays open until closed.
int open_tunnel(std::uint16_t mixed, std::uint16_t target) {
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in sa{};
  sa.sin_family = AF_INET;
  sa.sin_port = htons(mixed);
  ::inet_pton(AF_INET, "127.0.0.1", &sa.sin_addr);
  if (::connect(fd, reinterpret_cast<sockaddr*>(&sa), sizeof sa) != 0) return -1;
  std::string req = "CONNECT 127.0.0.1:" + std::to_string(target) + " HTTP/1.1\r\nHost: x\r\n\r\n";
  (void)::write(fd, req.data(), req.size());
  char buf[256];
  // The kernel answers; a loaded machine may only let it answer late.
  timeval tv{std::chrono::duration_cast<std::chrono::seconds>(testing::kPatientLimit).count(), 0};
  ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  auto n = ::read(fd, buf, sizeof buf);
  // Anything but a 200 answer, a timeout included, closes the socket and gives -1, so a returned
  // descriptor is an open tunnel that the caller must close.
  if (n <= 0 || std::string_view(buf, static_cast<std::size_t>(n)).find(" 200") == std::string_view::npos) {
    ::close(fd);
    return -1;
  }
  return fd;
}

// line and sink are declared before kernel, so they exist before it starts and outlive it.
// generation begins at 7, the number that record() writes.
struct KernelWithTunnels : ::testing::Test {
  testsupport::ConnectProxy line;
  Sink sink;
  std::uint16_t mixed = 0;
  std::optional<testing::RunningKernel> kernel;
  std::atomic<std::uint64_t> generation{7};
  std::vector<int> tunnels;

  // A is first and thus selected, and the only rule sends traffic to the client group, so a
  // tunnel's chain has both names the clean-up looks for.
  json config() {
    return {{"mixed-port", mixed},
            {"proxies", {{{"name", "A"}, {"type", "http"}, {"server", "127.0.0.1"}, {"port", line.port()}}}},
            {"proxy-groups", {{{"name", "CORVANE"}, {"type", "select"}, {"proxies", {"A", "DIRECT"}}}}},
            {"rules", {"MATCH,CORVANE"}}};
  }
  void SetUp() override {
    // Fresh ports for every launch, in case another process took one meanwhile.
    kernel.emplace(nullptr, [this] {
      // Set before config() reads it, so the configuration and open() use the same port.
      mixed = testing::free_port();
      return config();
    });
  }
  void TearDown() override {
    for (int fd : tunnels) ::close(fd);
    kernel.reset();
  }
  void open(int n) {
    for (int i = 0; i < n; ++i) {
      int fd = open_tunnel(mixed, sink.port);
      // A failed ASSERT leaves only this helper, not the test; the count check that follows in the
      // test catches it.
      ASSERT_GE(fd, 0);
      tunnels.push_back(fd);
    }
  }
  std::size_t live() {
    auto answer = controller_request(kernel->runtime.endpoint, "/connections", false);
    // 999 marks a failed request; it matches neither 0 nor 40, so it cannot pass for an expected
    // count.
    return answer ? (*answer)["connections"].size() : 999;
  }
  // The kernel's controller carries limits of a minute for each request, so the budget for all of
  // them is larger still: every connection is closed however slowly the kernel answers.
  RetiredCleanupEnv env() {
    return RetiredCleanupEnv{[this]() -> base::Result<ControllerEndpoint> { return kernel->runtime.endpoint; },
                             generation, 2 * testing::kPatientLimit};
  }
  SwitchRecord record(std::chrono::system_clock::time_point started) {
    json fresh = config();
    // DIRECT first makes it the new choice: old member A minus new member DIRECT leaves A to
    // retire.
    fresh["proxy-groups"][0]["proxies"] = {"DIRECT", "A"};
    return SwitchRecord{7, kernel->runtime.endpoint.session, kernel->runtime.text, fresh.dump(), file_time_of(started)};
  }
};

TEST_F(KernelWithTunnels, ClosesTheReplacedLinesConnectionsOpenedBeforeTheSwitch) {
  // Five seconds back puts the switch before the start of the tunnels; the later records use five
  // seconds ahead to put it after them.
  auto before = std::chrono::system_clock::now() - 5s;
  open(40);
  ASSERT_EQ(live(), 40u);

  // Opened after the switch began: they already belong to the new line.
  EXPECT_TRUE(close_retired_connections(env(), record(before)));
  EXPECT_EQ(live(), 40u);

  // A newer connect owns the kernel now.
  auto later = std::chrono::system_clock::now() + 5s;
  generation = 8;
  EXPECT_TRUE(close_retired_connections(env(), record(later)));
  EXPECT_EQ(live(), 40u);
  generation = 7;

  // Another kernel run.
  auto other = record(later);
  other.session = "0000000000000000";
  EXPECT_TRUE(close_retired_connections(env(), other));
  EXPECT_EQ(live(), 40u);

  // Selecting the same line retires nothing.
  auto same = record(later);
  // Both sides now select A, so the set of retired lines is empty.
  same.new_config = config().dump();
  EXPECT_TRUE(close_retired_connections(env(), same));
  EXPECT_EQ(live(), 40u);

  auto closed = close_retired_connections(env(), record(later));
  ASSERT_TRUE(closed) << closed.error().text;
  // Closed connections may leave the kernel's list a little later, so the count is polled.
  auto deadline = std::chrono::steady_clock::now() + testing::kPatientLimit;
  while (live() != 0 && std::chrono::steady_clock::now() < deadline) std::this_thread::sleep_for(20ms);
  EXPECT_EQ(live(), 0u);
}

TEST_F(KernelWithTunnels, RefusesBrokenRecords) {
  // The running kernel's session and generation 7 let the call get as far as parsing, where the
  // old configuration comes first.
  auto rec = record(std::chrono::system_clock::now());
  rec.old_config = "{";
  EXPECT_EQ(close_retired_connections(env(), rec).error().text, "旧线路配置无效");
  rec = record(std::chrono::system_clock::now());
  rec.new_config = "{";
  EXPECT_EQ(close_retired_connections(env(), rec).error().text, "新线路配置无效");
}

}  // namespace
}  // namespace engine
