#include "base/runtime.h"

#include <algorithm>
#include <thread>

namespace base {

namespace {
std::size_t worker_count(std::size_t asked) {
  if (asked != 0) return asked;
  return std::max<std::size_t>(2, std::thread::hardware_concurrency());
}
std::size_t blocking_count(std::size_t asked) { return asked != 0 ? asked : 8; }
}  // namespace

Runtime::Runtime(Options options)
    : workers_(worker_count(options.workers)), blocking_(blocking_count(options.blocking_threads)) {}

Runtime::~Runtime() { shutdown(); }

void Runtime::spawn(std::function<void()> fn) {
  asio::post(workers_, [fn = std::move(fn)] {
    try {
      fn();
    } catch (...) {
      // A task has nobody to report to; its own code settles replies and logs.
    }
  });
}

void Runtime::spawn(Task<void> task) { asio::co_spawn(workers_, std::move(task), asio::detached); }

void Runtime::shutdown() {
  if (shut_down_) return;
  shut_down_ = true;
  blocking_.stop();
  blocking_.join();
  workers_.stop();
  workers_.join();
  // A frame destroyed in one pool can post to the other (a released permit hands itself to the
  // next waiter), so each pool is emptied again after the other.
  blocking_.destroy_pending();
  workers_.destroy_pending();
  blocking_.destroy_pending();
}

Task<void> sleep_for(std::chrono::steady_clock::duration delay) {
  asio::steady_timer timer(co_await asio::this_coro::executor, delay);
  co_await timer.async_wait(asio::use_awaitable);
}

}  // namespace base
