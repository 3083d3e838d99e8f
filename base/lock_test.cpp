/*
 * Checks which failures make a guarded value unusable, for the exclusive and the reader-writer
 * lock. Exceptions are thrown from callbacks, from a guard's scope and from code holding no lock,
 * and later attempts show whether the lock still hands out its value. Breaking is permanent, so
 * checks that need the value come before a holder's throw.
 */
#include "base/lock.h"

#include <stdexcept>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

namespace base {
namespace {

TEST(Guarded, HolderFailureBreaksTheLockForEveryLaterCaller) {
  Guarded<int> state(1);
  EXPECT_EQ(state.with([](int& v) { return v += 1; }).value(), 2);
  EXPECT_THROW(state.with([](int& v) {
    v = -100;  // a half-done change
    throw std::runtime_error("fault");
  }),
               std::runtime_error);
  EXPECT_TRUE(state.broken());
  EXPECT_EQ(state.lock().error().text, "poisoned lock: another task failed inside");
  EXPECT_EQ(state.lock("内核状态不可用").error().text, "内核状态不可用");
  EXPECT_EQ(state.with([](int& v) { return v; }, "更新状态不可用").error().text, "更新状态不可用");
}

TEST(Guarded, GuardHeldAcrossAThrowBreaksTheLock) {
  Guarded<std::vector<int>> state;
  try {
    // Declared inside the try block so that unwinding destroys it: its watch started at 0 uncaught
    // exceptions and now sees 1, which sets the flag.
    auto guard = state.lock().value();
    guard->push_back(1);
    throw std::runtime_error("fault");
  } catch (const std::runtime_error&) {
  }
  EXPECT_FALSE(state.lock().has_value());
}

TEST(Guarded, ErrorsAndExceptionsOutsideTheHoldDoNotBreakIt) {
  Guarded<int> state(0);
  // A Result error from the body is an answer, not a failure of the holder.
  Result<int> r = state.with([](int&) -> Result<int> { return fail("no"); });
  EXPECT_EQ(r.error().text, "no");
  EXPECT_FALSE(state.broken());
  // A guard taken while an exception is already in flight (in a destructor during unwinding) and
  // released normally does not break the lock.
  struct Unwinder {
    Guarded<int>* s;
    // The guard starts and ends with the same exception in flight; 1 > 1 is false, so the flag
    // stays clear and the value goes from 0 to 1.
    ~Unwinder() { *s->lock().value() += 1; }
  };
  try {
    Unwinder u{&state};
    throw std::runtime_error("elsewhere");
  } catch (const std::runtime_error&) {
  }
  EXPECT_FALSE(state.broken());
  EXPECT_EQ(state.with([](int& v) { return v; }).value(), 1);
  EXPECT_TRUE(state.with([](int& v) { v = 5; }).has_value());
}

TEST(Guarded, SerialisesHolders) {
  Guarded<long> counter(0);
  std::vector<std::thread> threads;
  for (int t = 0; t < 8; ++t) {
    threads.emplace_back([&] {
      for (int i = 0; i < 10000; ++i) {
        // Held to the end of the iteration, so the separate read and write cannot interleave and
        // all 8 * 10000 increments count.
        auto g = counter.lock().value();
        long v = *g;
        *g = v + 1;
      }
    });
  }
  for (auto& t : threads) t.join();
  EXPECT_EQ(counter.with([](long& v) { return v; }).value(), 80000);
}

TEST(SharedGuarded, OnlyWriterFailuresBreakIt) {
  SharedGuarded<int> state(3);
  EXPECT_THROW(state.read([](const int&) -> int { throw std::runtime_error("reader"); }),
               std::runtime_error);
  EXPECT_EQ(state.read([](const int& v) { return v; }).value(), 3);
  EXPECT_THROW(state.write([](int& v) {
    v = 4;
    throw std::runtime_error("writer");
  }),
               std::runtime_error);
  EXPECT_EQ(state.read([](const int& v) { return v; }, "服务状态不可用").error().text, "服务状态不可用");
  // The flag is tested before the callback runs, so this one is never called.
  EXPECT_EQ(state.write([](int&) {}).error().text, std::string(kPoisonedLock));
}

}  // namespace
}  // namespace base
