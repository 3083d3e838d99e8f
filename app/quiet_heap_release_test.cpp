#include "app/quiet_heap_release.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <thread>

namespace app {
namespace {

using namespace std::chrono_literals;

// Waits for the state, with a limit far above any scheduling delay.
bool wait_for_releases(const QuietHeapRelease& quiet, std::uint64_t count) {
  auto until = std::chrono::steady_clock::now() + 30s;
  while (quiet.releases() < count) {
    if (std::chrono::steady_clock::now() > until) return false;
    std::this_thread::sleep_for(1ms);
  }
  return true;
}

TEST(QuietHeapRelease, ReleasesOnceAfterTheLastOfARunOfConnects) {
  base::Runtime runtime(base::Runtime::Options{.workers = 2, .blocking_threads = 1});
  std::atomic<int> released{0};
  auto quiet = QuietHeapRelease::make(runtime, [&] { ++released; }, 50ms);
  for (int i = 0; i < 5; ++i) {
    quiet->connecting();
    quiet->connected();
  }
  ASSERT_TRUE(wait_for_releases(*quiet, 1));
  // Nothing further is pending: a second release would need another connect.
  std::this_thread::sleep_for(200ms);
  EXPECT_EQ(released.load(), 1);
  quiet->connecting();
  quiet->connected();
  ASSERT_TRUE(wait_for_releases(*quiet, 2));
  EXPECT_EQ(released.load(), 2);
}

TEST(QuietHeapRelease, NothingIsReleasedWhileAConnectRunsOrBeforeTheQuietPeriod) {
  base::Runtime runtime(base::Runtime::Options{.workers = 2, .blocking_threads = 1});
  std::atomic<int> released{0};
  auto quiet = QuietHeapRelease::make(runtime, [&] { ++released; }, 50ms);
  quiet->connected();
  quiet->connecting();  // a connect began before the quiet period ended
  std::this_thread::sleep_for(300ms);
  EXPECT_EQ(released.load(), 0);

  auto slow = QuietHeapRelease::make(runtime, [&] { ++released; }, std::chrono::minutes(10));
  slow->connected();
  std::this_thread::sleep_for(100ms);
  EXPECT_EQ(released.load(), 0);
}

}  // namespace
}  // namespace app
