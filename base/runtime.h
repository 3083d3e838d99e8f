#pragma once
// The asynchronous runtime: one worker pool that runs tasks and coroutines, a separate blocking
// pool for file, process, pipe and controller work, and timers.
//
// A blocking job completes with a `JobOutcome<R>`: an error there means the job did not complete
// (it threw, or the pool was shut down before it ran); the job's own failure, if it returns a
// Result, is the value inside. Callers can therefore tell "停止原内核失败"-style did-not-complete
// cases from the text the job itself reported.
#include <utility>  // boost 1.74's awaitable.hpp uses std::exchange without including it

#include <chrono>
#include <cstddef>
#include <exception>
#include <expected>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <type_traits>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/async_result.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/associated_executor.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/thread_pool.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/use_future.hpp>

#include "base/result.h"

namespace base {

namespace asio = boost::asio;

template <class T = void>
using Task = asio::awaitable<T>;

// The job did not run to its end.
struct NotCompleted {
  bool operator==(const NotCompleted&) const = default;
};

template <class T>
using JobOutcome = std::expected<T, NotCompleted>;

namespace detail {

// Carries a blocking job and the handler waiting for it. Whatever happens to the job (run, throw,
// dropped by a stopped pool) the handler is completed exactly once, on its own executor.
template <class F, class Handler>
class BlockingJob {
 public:
  using R = std::invoke_result_t<F&>;
  using Outcome = JobOutcome<R>;
  using WorkGuard =
      asio::executor_work_guard<asio::associated_executor_t<Handler, asio::any_io_executor>>;

  BlockingJob(F f, Handler h, WorkGuard work)
      : state_(std::in_place, std::move(f), std::move(h), std::move(work)) {}
  BlockingJob(BlockingJob&& other) noexcept : state_(std::move(other.state_)) { other.state_.reset(); }
  BlockingJob& operator=(BlockingJob&&) = delete;
  ~BlockingJob() {
    if (state_) complete(Outcome(std::unexpected(NotCompleted{})));
  }

  void operator()() { complete(run()); }

 private:
  Outcome run() noexcept {
    try {
      if constexpr (std::is_void_v<R>) {
        state_->f();
        return Outcome();
      } else {
        return Outcome(std::in_place, state_->f());
      }
    } catch (...) {
      return Outcome(std::unexpect);
    }
  }

  struct State {
    State(F fn, Handler hd, WorkGuard wk) : f(std::move(fn)), handler(std::move(hd)), work(std::move(wk)) {}
    F f;
    Handler handler;
    WorkGuard work;
  };

  void complete(Outcome outcome) {
    State s = std::move(*state_);
    state_.reset();
    auto ex = s.work.get_executor();
    asio::post(ex, [h = std::move(s.handler), o = std::move(outcome)]() mutable { h(std::move(o)); });
    s.work.reset();
  }

  std::optional<State> state_;
};

}  // namespace detail

class Runtime {
 public:
  struct Options {
    std::size_t workers = 0;           // 0: the machine's core count, at least 2
    std::size_t blocking_threads = 0;  // 0: 8
  };

  Runtime() : Runtime(Options{}) {}
  explicit Runtime(Options options);
  ~Runtime();
  Runtime(const Runtime&) = delete;
  Runtime& operator=(const Runtime&) = delete;

  using Executor = asio::thread_pool::executor_type;
  Executor executor() { return workers_.get_executor(); }
  Executor blocking_executor() { return blocking_.get_executor(); }

  // Runs `fn` on the worker pool; nothing waits for it. An exception it throws is dropped.
  void spawn(std::function<void()> fn);
  // Starts a coroutine on the worker pool; nothing waits for it.
  void spawn(Task<void> task);

  // Runs `f` on the blocking pool; completes `token` with JobOutcome<R> on the token's executor
  // (the worker pool for callbacks without one). Works with use_awaitable, use_future and
  // plain callbacks.
  template <class F, class Token = const asio::use_awaitable_t<>&>
  auto blocking(F f, Token&& token = asio::use_awaitable) {
    using Outcome = JobOutcome<std::invoke_result_t<F&>>;
    return asio::async_initiate<Token, void(Outcome)>(
        [this](auto handler, F fn) {
          using H = decltype(handler);
          auto ex = asio::get_associated_executor(handler, executor());
          auto work = asio::make_work_guard(ex);
          asio::post(blocking_, detail::BlockingJob<F, H>(std::move(fn), std::move(handler),
                                                         std::move(work)));
        },
        token, std::move(f));
  }

  // Waits on the calling thread for a coroutine run on the worker pool. Must not be called from
  // a worker thread. An exception the coroutine throws becomes NotCompleted.
  template <class T>
  JobOutcome<T> run_to_completion(Task<T> task) {
    auto fut = asio::co_spawn(executor(), std::move(task), asio::use_future);
    try {
      if constexpr (std::is_void_v<T>) {
        fut.get();
        return JobOutcome<T>();
      } else {
        return JobOutcome<T>(fut.get());
      }
    } catch (...) {
      return std::unexpected(NotCompleted{});
    }
  }

  // Stops both pools and waits for their threads. Pending work is dropped; blocking jobs dropped
  // this way complete as NotCompleted where their handler's executor still runs. The handlers and
  // coroutine frames still queued are destroyed before this returns, so what they hold (a gate's
  // permit, a reference into their owner's state) ends while that owner still lives.
  void shutdown();

 private:
  // A pool whose queued handlers can be destroyed on demand rather than in its destructor.
  class Pool : public asio::thread_pool {
   public:
    using asio::thread_pool::thread_pool;
    void destroy_pending() { asio::execution_context::shutdown(); }
  };

  Pool workers_;
  Pool blocking_;
  bool shut_down_ = false;
};

// Runs `job` on the runtime's blocking pool: the job's own answer, or `not_completed` when the job
// did not run to its end. The job is a named std::function because g++ 12 mishandles capturing
// lambda temporaries inside co_await.
template <class R>
Task<Result<R>> run_blocking(Runtime& runtime, std::function<Result<R>()> job, std::string not_completed) {
  auto outcome = co_await runtime.blocking(std::move(job));
  if (!outcome) co_return fail(std::move(not_completed));
  co_return std::move(*outcome);
}

// Suspends the calling coroutine for `delay` on its own executor.
Task<void> sleep_for(std::chrono::steady_clock::duration delay);

}  // namespace base
