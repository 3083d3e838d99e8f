#include "engine/lifecycle.h"

#include <fmt/format.h>
#include <gtest/gtest.h>

namespace app {
namespace {

using namespace std::chrono_literals;

TEST(EnsureNotExiting, RefusesOnceExiting) {
  Lifecycle lifecycle;
  EXPECT_TRUE(ensure_not_exiting(lifecycle));
  lifecycle.exiting = true;
  auto refused = ensure_not_exiting(lifecycle);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().text, "客户端正在退出，已取消启动");
}

TEST(StartupTimer, LogsElapsedWholeMillisecondsWhenDropped) {
  base::FakeClock clock;
  engine::ConnectionLog log(clock);
  {
    StartupTimer timer("生成线路配置", log);
    clock.advance(1500ms);
    EXPECT_TRUE(log.lines().empty());
  }
  {
    StartupTimer timer("启动内核", log);
    clock.advance(842ms + 900us);
  }
  auto lines = log.lines();
  ASSERT_EQ(lines.size(), 2u);
  const auto start_ms = base::unix_millis(clock.system_now() - 842ms - 900us);
  EXPECT_EQ(lines[0], fmt::format("timestamp_ms={} level=info msg=\"[启动耗时] 生成线路配置 1500ms\"", start_ms));
  EXPECT_EQ(lines[1], fmt::format("timestamp_ms={} level=info msg=\"[启动耗时] 启动内核 842ms\"",
                                  base::unix_millis(clock.system_now())));
}

}  // namespace
}  // namespace app
