#include "platform/threads.h"

#ifdef _WIN32
#include <windows.h>
#else
#include <pthread.h>
#endif

#include <thread>

#include <gtest/gtest.h>

namespace platform {
namespace {

// The size of the calling thread's stack.
std::size_t own_stack_size() {
#ifdef _WIN32
  ULONG_PTR low = 0;
  ULONG_PTR high = 0;
  ::GetCurrentThreadStackLimits(&low, &high);
  return high - low;
#else
  std::size_t stack = 0;
  pthread_attr_t attr;
  if (pthread_getattr_np(pthread_self(), &attr) != 0) return 0;
  pthread_attr_getstacksize(&attr, &stack);
  pthread_attr_destroy(&attr);
  return stack;
#endif
}

TEST(Threads, RunsTheJobOnItsOwnThreadWithTheAskedStack) {
  constexpr std::size_t kStack = 16u << 20;
  std::size_t stack = 0;
  std::thread::id ran_on;
  ASSERT_TRUE(run_on_large_stack(kStack, [&] {
    ran_on = std::this_thread::get_id();
    stack = own_stack_size();
  }));
  EXPECT_NE(ran_on, std::this_thread::get_id());
  EXPECT_GE(stack, kStack);
}

}  // namespace
}  // namespace platform
