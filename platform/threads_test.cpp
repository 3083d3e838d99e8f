#include "platform/threads.h"

#include <pthread.h>

#include <thread>

#include <gtest/gtest.h>

namespace platform {
namespace {

TEST(Threads, RunsTheJobOnItsOwnThreadWithTheAskedStack) {
  constexpr std::size_t kStack = 16u << 20;
  std::size_t stack = 0;
  std::thread::id ran_on;
  ASSERT_TRUE(run_on_large_stack(kStack, [&] {
    ran_on = std::this_thread::get_id();
    pthread_attr_t attr;
    ASSERT_EQ(pthread_getattr_np(pthread_self(), &attr), 0);
    pthread_attr_getstacksize(&attr, &stack);
    pthread_attr_destroy(&attr);
  }));
  EXPECT_NE(ran_on, std::this_thread::get_id());
  EXPECT_GE(stack, kStack);
}

}  // namespace
}  // namespace platform
