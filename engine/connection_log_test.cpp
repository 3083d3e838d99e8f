/*
 * Drives ConnectionLog through its public calls and compares the stored lines with exact text, so
 * a changed separator, level or message fails here. Time comes from a fake clock that the tests
 * never advance, which lets the expected timestamp be computed after the line was written. The
 * cases cover how many lines are kept, how client events and start failures are worded, and which
 * timestamp a line carries.
 */
#include "engine/connection_log.h"

#include <chrono>
#include <string>

#include <fmt/format.h>
#include <gtest/gtest.h>

namespace engine {
namespace {

using namespace std::chrono_literals;

class ConnectionLogTest : public ::testing::Test {
 protected:
  base::FakeClock clock_;
  // Built from clock_, so clock_ has to be declared first: members are initialised in declaration
  // order.
  ConnectionLog log_{clock_};
  std::uint64_t now() const { return base::unix_millis(clock_.system_now()); }
};

TEST_F(ConnectionLogTest, RingKeeps512LinesAndDropsTheOldest) {
  for (int i = 1; i <= 513; ++i) log_.push_line(fmt::format("line {}", i));
  auto lines = log_.lines();
  ASSERT_EQ(lines.size(), 512u);
  EXPECT_EQ(lines.front(), "line 2");
  EXPECT_EQ(lines.back(), "line 513");
}

TEST_F(ConnectionLogTest, ErrorLineTrimsAt128ButNeverShrinksFurther) {
  for (int i = 0; i < 300; ++i) log_.push_line(fmt::format("line {}", i));
  log_.push_error("x");
  auto lines = log_.lines();
  ASSERT_EQ(lines.size(), 300u);
  EXPECT_EQ(lines.front(), "line 1");
  EXPECT_EQ(lines.back(), fmt::format("timestamp_ms={} level=error msg=\"[客户端] x\"", now()));

  ConnectionLog small(clock_);
  for (int i = 0; i < 100; ++i) small.push_line("l");
  small.push_error("y");
  // Below 128 lines nothing is dropped: 100 + 1 = 101.
  EXPECT_EQ(small.lines().size(), 101u);
}

TEST_F(ConnectionLogTest, ClientEventLineForm) {
  ASSERT_TRUE(log_.client_connection_event("tun", "start_ok", 1234, now()));
  EXPECT_EQ(log_.lines().back(),
            fmt::format("timestamp_ms={} level=info msg=\"[客户端] 启动完成（TUN 模式），耗时 1234ms\"",
                        now()));
  ASSERT_TRUE(log_.client_connection_event("systemProxy", "stop_failed", std::nullopt, now()));
  EXPECT_EQ(log_.lines().back(),
            fmt::format("timestamp_ms={} level=error msg=\"[客户端] 关闭失败（系统代理）\"", now()));
}

TEST_F(ConnectionLogTest, ClientEventTimeAndDurationRules) {
  struct Case {
    std::int64_t offset_ms;  // front end's time relative to ours
    bool absolute_zero;
    std::optional<std::uint64_t> elapsed;
    bool expect_front_end_time;
    std::string suffix;
  };
  // A front-end time up to 60000 ms away from ours, either way, is kept; at 60001 ms, or when it
  // is 0, our own clock is used. Durations stop at 600000 ms, so 700000 is logged as 600000, while
  // a duration of 0 is still printed and a missing one leaves no suffix.
  const Case cases[] = {
      {60000, false, 0, true, "，耗时 0ms"},
      {-60000, false, std::nullopt, true, ""},
      {60001, false, 700000, false, "，耗时 600000ms"},
      {-60001, false, 600000, false, "，耗时 600000ms"},
      {0, true, 5, false, "，耗时 5ms"},
  };
  for (const auto& c : cases) {
    std::uint64_t sent = c.absolute_zero ? 0 : static_cast<std::uint64_t>(
                                                   static_cast<std::int64_t>(now()) + c.offset_ms);
    ASSERT_TRUE(log_.client_connection_event("tun", "start_click", c.elapsed, sent));
    std::uint64_t want_time = c.expect_front_end_time ? sent : now();
    EXPECT_EQ(log_.lines().back(),
              fmt::format("timestamp_ms={} level=info msg=\"[客户端] 点击启动（TUN 模式）{}\"", want_time,
                          c.suffix))
        << c.offset_ms;
  }
}

TEST_F(ConnectionLogTest, ClientEventRefusesUnknownModeBeforeEvent) {
  // Both arguments are wrong here, so the mode's error text shows that the mode is checked first.
  // Matching is case-sensitive for both.
  auto bad_mode = log_.client_connection_event("TUN", "nonsense", std::nullopt, now());
  ASSERT_FALSE(bad_mode);
  EXPECT_EQ(bad_mode.error().text, "连接日志模式无效");
  auto bad_event = log_.client_connection_event("tun", "Start_ok", std::nullopt, now());
  ASSERT_FALSE(bad_event);
  EXPECT_EQ(bad_event.error().text, "连接日志事件无效");
  EXPECT_TRUE(log_.lines().empty());
}

TEST_F(ConnectionLogTest, StartFailureMapping) {
  // The first case loses its leading "启动失败：" and the final full stop. The occupied port gets its
  // own wording, and the last two fall back to the general text, even though one of them contains
  // a port number.
  const std::pair<std::string, std::string> cases[] = {
      {"启动失败：Windows 应用数据目录所有者与当前用户不一致，后台服务无法启动。",
       "Windows 应用数据目录所有者与当前用户不一致，后台服务无法启动"},
      {"本机端口 18888 已被占用", "本机代理端口 18888 不可用，连接未启动"},
      {"127.0.0.1:18888 busy", "连接启动失败，请查看界面的具体错误提示"},
      {"内核已退出", "连接启动失败，请查看界面的具体错误提示"},
  };
  for (const auto& [error, logged] : cases) {
    log_.log_start_failure(error);
    EXPECT_EQ(log_.lines().back(),
              fmt::format("timestamp_ms={} level=error msg=\"[客户端] {}\"", now(), logged));
  }
}

TEST(ConnectionLogLine, BeforeEpochIsZero) {
  // Ten seconds before the epoch would be negative milliseconds; the unsigned timestamp has to
  // become 0 and not wrap to a huge number.
  base::FakeClock clock(std::chrono::system_clock::time_point(-10s));
  ConnectionLog log(clock);
  log.push_error("e");
  EXPECT_EQ(log.lines().back(), "timestamp_ms=0 level=error msg=\"[客户端] e\"");
}

}  // namespace
}  // namespace engine
