#pragma once
// Threads with what the standard library cannot ask for.
#include <cstddef>
#include <functional>

namespace platform {

// Runs `job` on a new thread with a stack of `stack_bytes` and waits for it; false when such a
// thread cannot be started.
bool run_on_large_stack(std::size_t stack_bytes, const std::function<void()>& job);

}  // namespace platform
