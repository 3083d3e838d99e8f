/*
 * Checks Gate for exclusion and direct hand-over, and Notify for its single stored wake-up. The
 * stress test runs many coroutines on a multi-threaded Runtime, which record their overlap in
 * shared atomics; the other tests drive the objects from the test thread and observe waiters
 * through futures. A short wait that times out shows that a waiter is still parked.
 */
#include "base/gate.h"

#include <atomic>
#include <chrono>
#include <future>
#include <thread>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/thread_pool.hpp>
#include <boost/asio/use_future.hpp>
#include <gtest/gtest.h>

#include "base/runtime.h"

namespace base {
namespace {

using namespace std::chrono_literals;

struct Overlap {
  Gate gate;
  std::atomic<int> inside{0};
  std::atomic<int> most{0};
  std::atomic<int> finished{0};
};

// A free coroutine, not a capturing lambda: the frame must not refer to a closure that is gone.
Task<void> hold_once(Overlap& o, std::shared_ptr<std::promise<void>> all_done, int tasks) {
  auto permit = co_await o.gate.async_acquire();
  int now = o.inside.fetch_add(1) + 1;
  int seen = o.most.load();
  // Raises `most` to `now` without losing a larger value: a failed exchange reloads `seen`, and
  // the loop stops once `seen` is at least `now`.
  while (now > seen && !o.most.compare_exchange_weak(seen, now)) {
  }
  // Hold the gate across a suspension so that overlapping holders would show.
  co_await sleep_for(50us);
  // Must precede the release; otherwise the next holder could enter while this one is still
  // counted, and `most` would reach 2 without a real overlap.
  o.inside.fetch_sub(1);
  permit.release();
  // fetch_add returns the old value, so only the task that finds 199 of 200 fulfils the promise,
  // after every permit has been released.
  if (o.finished.fetch_add(1) + 1 == tasks) all_done->set_value();
}

TEST(Gate, NeverTwoHoldersUnderManyConcurrentTasks) {
  constexpr int kTasks = 200;
  Overlap o;
  auto all_done = std::make_shared<std::promise<void>>();
  auto done = all_done->get_future();
  {
    // Declared after `o`, in an inner scope, so the runtime is gone before the counters its tasks
    // refer to.
    Runtime runtime(Runtime::Options{.workers = 8, .blocking_threads = 1});
    for (int i = 0; i < kTasks; ++i) runtime.spawn(hold_once(o, all_done, kTasks));
    ASSERT_EQ(done.wait_for(30s), std::future_status::ready);
  }
  EXPECT_EQ(o.most.load(), 1);
  EXPECT_EQ(o.finished.load(), kTasks);
  EXPECT_FALSE(o.gate.held());
}

TEST(Gate, TryAcquireFailsWhileHeldAndSucceedsAfterRelease) {
  Gate gate;
  auto first = gate.try_acquire();
  ASSERT_TRUE(first.has_value());
  EXPECT_TRUE(gate.held());
  EXPECT_FALSE(gate.try_acquire().has_value());
  // The optional still has a value, but its permit is now empty, so its destructor will not
  // release the gate again.
  first->release();
  EXPECT_FALSE(gate.held());
  auto again = gate.try_acquire();
  EXPECT_TRUE(again.has_value());
}

TEST(Gate, ReleaseHandsTheGateToTheWaiterBeforeAnyTryAcquire) {
  boost::asio::thread_pool pool(2);
  Gate gate;
  auto held = gate.try_acquire();
  ASSERT_TRUE(held);
  auto waiter = gate.async_acquire(boost::asio::use_future);
  EXPECT_EQ(waiter.wait_for(50ms), std::future_status::timeout);
  held->release();
  // Passed straight on: the gate never became free in between.
  EXPECT_FALSE(gate.try_acquire().has_value());
  auto permit = waiter.get();
  EXPECT_TRUE(permit);
  permit.release();
  EXPECT_TRUE(gate.try_acquire().has_value());
  pool.join();
}

TEST(Notify, StoresOneWakeUpAndCollapsesRepeats) {
  boost::asio::thread_pool pool(1);
  Notify notify;
  notify.notify_one();
  notify.notify_one();
  auto first = notify.async_wait(boost::asio::use_future);
  EXPECT_EQ(first.wait_for(5s), std::future_status::ready);
  // The first wait used up the one stored wake-up, so this one parks until the third notify_one().
  auto second = notify.async_wait(boost::asio::use_future);
  EXPECT_EQ(second.wait_for(50ms), std::future_status::timeout);
  notify.notify_one();
  EXPECT_EQ(second.wait_for(5s), std::future_status::ready);
  pool.join();
}

}  // namespace
}  // namespace base
