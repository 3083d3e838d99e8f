#include "network/guard_task.h"

#include <memory>

#include <boost/asio/redirect_error.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>

#include "network/constants.h"
#include "network/default_routes.h"
#include "network/guard_state.h"
#include "network/proxy_guard.h"

namespace network {
namespace {

namespace asio = boost::asio;
using Strand = asio::strand<base::Runtime::Executor>;

// The wake-up of the guard cannot be waited for with a time limit directly, so one listener
// coroutine takes every wake-up and cuts the current tick short. Both run on one strand, which
// keeps "look at the flag, then start the timer" free of a lost wake-up.
struct WakeState {
  explicit WakeState(Strand s) : strand(s), timer(s) {}
  Strand strand;
  asio::steady_timer timer;
  bool woken = false;
};

base::Task<void> listen(std::shared_ptr<WakeState> wake, proxy_guard::Shared& guard) {
  while (true) {
    co_await guard.wake.async_wait(asio::use_awaitable);
    wake->woken = true;
    wake->timer.cancel();
    if (proxy_guard_closed(guard)) co_return;
  }
}

// Blocking jobs are named before they are awaited: g++ 12 destroys a lambda temporary inside a
// co_await expression twice.
class LiveGuardEnv final : public GuardEnv {
 public:
  LiveGuardEnv(GuardTaskDeps& deps, std::shared_ptr<WakeState> wake) : deps_(deps), wake_(std::move(wake)) {}

  std::chrono::steady_clock::time_point now() override { return deps_.clock.monotonic_now(); }

  base::Task<void> wait(std::optional<Duration> limit) override {
    if (std::exchange(wake_->woken, false)) co_return;
    if (limit)
      wake_->timer.expires_after(*limit);
    else
      wake_->timer.expires_at(asio::steady_timer::time_point::max());
    boost::system::error_code ec;
    co_await wake_->timer.async_wait(asio::redirect_error(asio::use_awaitable, ec));
    wake_->woken = false;
  }

  base::Task<base::Result<RouteList>> read_routes() override {
    auto& routes = deps_.routes;
    auto job = [&routes] { return routes.read(); };
    auto outcome = co_await deps_.runtime.blocking(std::move(job));
    if (!outcome) co_return base::fail(kBlockingJobFailedText);
    co_return std::move(*outcome);
  }

  base::Task<base::Result<SystemProxyStatus>> read_status() override {
    auto& proxy = deps_.proxy;
    auto job = [&proxy] { return proxy.status(); };
    auto outcome = co_await deps_.runtime.blocking(std::move(job));
    if (!outcome) co_return base::fail(kBlockingJobFailedText);
    co_return std::move(*outcome);
  }

  base::Task<base::Gate::Permit> lock_connection() override {
    co_return co_await deps_.connection.gate.async_acquire(asio::use_awaitable);
  }

  bool exiting() override { return deps_.lifecycle.exiting.load(); }

  base::Task<base::Result<bool>> kernel_running() override {
    auto& probe = deps_.kernel_running;
    auto job = [&probe] { return probe(); };
    auto outcome = co_await deps_.runtime.blocking(std::move(job));
    if (!outcome) co_return base::fail(kBlockingJobFailedText);
    co_return std::move(*outcome);
  }

  void emit(const std::string& event, const std::string& payload) override {
    if (deps_.emit) deps_.emit(event, nlohmann::json(payload));
  }

 private:
  GuardTaskDeps& deps_;
  std::shared_ptr<WakeState> wake_;
};

base::Task<void> guard_on_strand(GuardTaskDeps& deps, std::shared_ptr<WakeState> wake) {
  LiveGuardEnv env(deps, wake);
  co_await run_proxy_guard(deps.guard, env);
}

}  // namespace

base::Task<void> run_guard_task(GuardTaskDeps deps) {
  auto wake = std::make_shared<WakeState>(asio::make_strand(deps.runtime.executor()));
  asio::co_spawn(wake->strand, listen(wake, deps.guard), asio::detached);
  co_await asio::co_spawn(wake->strand, guard_on_strand(deps, wake), asio::use_awaitable);
}

}  // namespace network
