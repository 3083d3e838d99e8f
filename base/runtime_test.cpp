#include "base/runtime.h"

#ifndef _WIN32
#include <unistd.h>
#endif

#include <atomic>
#include <future>
#include <string>
#include <thread>

#include <boost/asio/bind_executor.hpp>
#include <gtest/gtest.h>

#include "base/clock.h"
#include "base/gate.h"
#ifndef _WIN32
#include "base/process_table.h"
#endif
#include "base/result.h"

namespace base {
namespace {

using namespace std::chrono_literals;

TEST(Runtime, BlockingJobTellsNotCompletedFromItsOwnError) {
  Runtime runtime(Runtime::Options{.workers = 2, .blocking_threads = 2});
  auto ok = runtime.run_to_completion([&]() -> Task<JobOutcome<Result<int>>> {
    co_return co_await runtime.blocking([]() -> Result<int> { return 7; });
  }());
  auto own_error = runtime.run_to_completion([&]() -> Task<JobOutcome<Result<int>>> {
    co_return co_await runtime.blocking([]() -> Result<int> { return fail("停止原内核失败"); });
  }());
  auto threw = runtime.run_to_completion([&]() -> Task<JobOutcome<Result<int>>> {
    co_return co_await runtime.blocking([]() -> Result<int> { throw std::runtime_error("x"); });
  }());

  ASSERT_TRUE(ok && *ok);
  EXPECT_EQ(**ok, 7);
  ASSERT_TRUE(own_error.has_value() && own_error->has_value());
  ASSERT_TRUE(own_error->value().has_value() == false);
  EXPECT_EQ(own_error->value().error().text, "停止原内核失败");
  ASSERT_TRUE(threw.has_value());
  EXPECT_FALSE(threw->has_value());
}

TEST(Runtime, BlockingWorkRunsOffTheWorkersAndResumesOnThem) {
  Runtime runtime(Runtime::Options{.workers = 2, .blocking_threads = 1});
  auto ids = runtime.run_to_completion([&]() -> Task<std::pair<bool, bool>> {
    auto job = co_await runtime.blocking([&] { return runtime.blocking_executor().running_in_this_thread(); });
    bool back_on_workers = runtime.executor().running_in_this_thread();
    co_return std::pair{job.value(), back_on_workers};
  }());
  ASSERT_TRUE(ids);
  EXPECT_TRUE(ids->first);
  EXPECT_TRUE(ids->second);
}

// Linux only: it watches the stopping thread sleep through /proc.
#ifndef _WIN32
TEST(Runtime, JobDroppedAtShutdownCompletesAsNotCompleted) {
  boost::asio::thread_pool outside(1);
  auto runtime = std::make_unique<Runtime>(Runtime::Options{.workers = 1, .blocking_threads = 1});
  std::promise<void> release_first;
  std::promise<void> first_started;
  std::promise<JobOutcome<int>> second_outcome;

  runtime->blocking(
      [&] {
        first_started.set_value();
        release_first.get_future().wait();
        return 1;
      },
      boost::asio::bind_executor(outside, [](JobOutcome<int>) {}));
  runtime->blocking([] { return 2; }, boost::asio::bind_executor(outside, [&](JobOutcome<int> o) {
                      second_outcome.set_value(o);
                    }));
  first_started.get_future().wait();
  // The first job is let go only once the stopper sleeps, waiting for the pool's thread: the pool
  // has been told to stop by then (nothing before that wait can sleep), so the queued job is
  // dropped rather than run. A fixed delay here was lost to a loaded machine now and then.
  std::atomic<pid_t> stopper_id = 0;
  std::thread stopper([&] {
    stopper_id = ::gettid();
    runtime.reset();
  });
  const auto deadline = std::chrono::steady_clock::now() + 10s;
  bool stopper_waits = false;
  while (!stopper_waits && std::chrono::steady_clock::now() < deadline) {
    const pid_t id = stopper_id;
    auto stat = id == 0 ? std::nullopt : read_process_stat(id);
    stopper_waits = stat && stat->state == 'S';
    if (!stopper_waits) std::this_thread::sleep_for(1ms);
  }
  release_first.set_value();
  stopper.join();
  ASSERT_TRUE(stopper_waits) << "the stopper never waited for the pool";

  auto fut = second_outcome.get_future();
  ASSERT_EQ(fut.wait_for(5s), std::future_status::ready);
  auto outcome = fut.get();
  EXPECT_FALSE(outcome.has_value());
  outside.join();
}
#endif

// The owner of a runtime shuts it down before its own members go; a coroutine parked at that
// moment must let go of what it holds then, not later from the runtime's destructor.
Task<void> hold_gate_and_sleep(Gate& gate, std::promise<void>& holding) {
  auto permit = co_await gate.async_acquire();
  holding.set_value();
  co_await sleep_for(1h);
}

Task<void> wait_for_gate_then_block(Gate& gate, Runtime& runtime) {
  auto permit = co_await gate.async_acquire();
  co_await runtime.blocking([] { return 0; });
}

TEST(Runtime, ShutdownEndsParkedCoroutinesWhileTheirOwnerStillLives) {
  Gate gate;
  Runtime runtime(Runtime::Options{.workers = 1, .blocking_threads = 1});
  std::promise<void> holding;
  runtime.spawn(hold_gate_and_sleep(gate, holding));
  runtime.spawn(wait_for_gate_then_block(gate, runtime));
  holding.get_future().wait();
  runtime.shutdown();
  EXPECT_FALSE(gate.held());
}

TEST(Runtime, SleepWaitsAtLeastTheDelay) {
  Runtime runtime(Runtime::Options{.workers = 1, .blocking_threads = 1});
  auto start = std::chrono::steady_clock::now();
  ASSERT_TRUE(runtime.run_to_completion(sleep_for(30ms)));
  EXPECT_GE(std::chrono::steady_clock::now() - start, 30ms);
}

TEST(Clock, UnixMillisAndFakeClock) {
  using std::chrono::system_clock;
  EXPECT_EQ(unix_millis(system_clock::time_point(std::chrono::milliseconds(1234))), 1234u);
  EXPECT_EQ(unix_millis(system_clock::time_point(-std::chrono::milliseconds(5))), 0u);

  FakeClock clock;
  auto wall = clock.system_now();
  auto mono = clock.monotonic_now();
  clock.advance(1500ms);
  EXPECT_EQ(clock.system_now() - wall, 1500ms);
  EXPECT_EQ(clock.monotonic_now() - mono, 1500ms);
  clock.set_system(system_clock::time_point{});
  EXPECT_EQ(clock.monotonic_now() - mono, 1500ms);
}

}  // namespace
}  // namespace base
