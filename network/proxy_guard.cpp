/*
 * Polls whether the system proxy still belongs to the client while a guard generation is active.
 * Each pass reads the default routes, folds them into the task's Tracking, then makes a cheap
 * status read or, when due, a full check under the connection permit. Shared guard state can
 * change during any co_await, so the loop keeps comparing generations, and a release passes its
 * own to stop_guard_if_current, whose result decides whether the event is sent.
 */
#include "network/proxy_guard.h"

#include <limits>

#include "network/constants.h"
#include "network/guard_state.h"

namespace network {
namespace {

using Clock = std::chrono::steady_clock;

// The task's own memory, kept across loop iterations and never shared.
struct Tracking {
  std::optional<std::uint64_t> tracked_generation;
  std::optional<RouteList> confirmed_routes;
  std::optional<RouteList> candidate_routes;
  Clock::time_point candidate_seen_at{};
  bool routes_ok = false;
  bool routes_present = false;
  std::optional<std::string> last_error;
  Clock::time_point check_due_at{};
  Clock::time_point backoff_until{};
  std::uint32_t retry_count = 0;

  void clear(Clock::time_point task_start) {
    *this = Tracking{};
    check_due_at = backoff_until = task_start;
  }
};

// kNeither covers a lost generation, an exiting program, a stopped kernel and an ended takeover;
// the loop then leaves the retry count and due times as they are.
enum class CheckOutcome { kSucceeded, kFailed, kNeither };

bool still_tracking(proxy_guard::Shared& guard, const Tracking& t) {
  auto s = proxy_guard_status(guard);
  return s.active && t.tracked_generation && s.generation == *t.tracked_generation;
}

// The first readable list is confirmed at once and forces nothing. A different list becomes the
// candidate and must be read again, unchanged, at least kGuardRouteConfirmDelay later; a third
// list restarts that wait, and the confirmed one coming back cancels it. A failed read only clears
// routes_ok, so the candidate and its time survive.
void take_route_result(Tracking& t, base::Result<RouteList> routes, Clock::time_point now) {
  if (!routes) {
    t.routes_ok = false;
    return;
  }
  t.routes_ok = true;
  RouteList& list = *routes;
  if (!t.confirmed_routes) {
    t.routes_present = !list.empty();
    t.confirmed_routes = std::move(list);
  } else if (list == *t.confirmed_routes) {
    t.candidate_routes.reset();
    t.routes_present = !list.empty();
  } else if (t.candidate_routes && list == *t.candidate_routes) {
    if (now - t.candidate_seen_at >= kGuardRouteConfirmDelay) {
      t.routes_present = !list.empty();
      // A confirmed change of network forces a full check at once, back-off included.
      if (t.routes_present) t.check_due_at = t.backoff_until = now;
      t.confirmed_routes = std::move(list);
      t.candidate_routes.reset();
    }
  } else {
    t.candidate_routes = std::move(list);
    t.candidate_seen_at = now;
  }
}

base::Task<CheckOutcome> full_check(proxy_guard::Shared& guard, GuardEnv& env, const Tracking& t,
                                    std::string& error) {
  auto permit = co_await env.lock_connection();
  // The guard may have been stopped or enabled anew while this waited for the permit. The permit
  // stays held until the coroutine returns, covering both reads below.
  if (!still_tracking(guard, t) || env.exiting()) co_return CheckOutcome::kNeither;
  auto running = co_await env.kernel_running();
  if (!running) {
    error = running.error().text;
    co_return CheckOutcome::kFailed;
  }
  if (!*running) {
    disable_proxy_guard(guard);
    co_return CheckOutcome::kNeither;
  }
  auto status = co_await env.read_status();
  if (!status) {
    error = status.error().text;
    co_return CheckOutcome::kFailed;
  }
  if (status->active) co_return CheckOutcome::kSucceeded;
  if (stop_guard_if_current(guard, *t.tracked_generation)) env.emit(kEventProxyReleased, kProxyReleasedText);
  co_return CheckOutcome::kNeither;
}

}  // namespace

std::chrono::seconds guard_backoff(std::uint32_t failures) {
  constexpr std::size_t n = std::size(kGuardBackoff);
  return kGuardBackoff[failures == 0 ? 0 : std::min<std::size_t>(failures, n) - 1];
}

base::Task<void> run_proxy_guard(proxy_guard::Shared& guard, GuardEnv& env) {
  const Clock::time_point task_start = env.now();
  Tracking t;
  t.clear(task_start);
  while (!proxy_guard_closed(guard)) {
    auto state = proxy_guard_status(guard);
    if (!state.active) {
      t.clear(task_start);
      co_await env.wait(std::nullopt);
      continue;
    }
    // A new generation skips the tick wait, so its first look is immediate, while its first full
    // check comes one interval later.
    if (!t.tracked_generation || *t.tracked_generation != state.generation) {
      t.clear(task_start);
      t.tracked_generation = state.generation;
      t.check_due_at = env.now() + kGuardFullCheckInterval;
    } else {
      co_await env.wait(std::chrono::duration_cast<Clock::duration>(kGuardTick));
    }
    if (!still_tracking(guard, t)) continue;

    auto routes = co_await env.read_routes();
    if (!still_tracking(guard, t)) continue;
    Clock::time_point now = env.now();
    take_route_result(t, std::move(routes), now);

    // A request during back-off is dropped: the back-off decides when the next check runs.
    if (take_check_request(guard, *t.tracked_generation) && t.retry_count == 0) t.check_due_at = now;

    bool full_due = now >= t.check_due_at && now >= t.backoff_until;
    if (t.routes_ok && t.routes_present && !full_due) {
      auto status = co_await env.read_status();
      if (status && !status->active && stop_guard_if_current(guard, *t.tracked_generation)) {
        env.emit(kEventProxyReleased, kProxyReleasedText);
        continue;
      }
    }

    now = env.now();
    full_due = now >= t.check_due_at && now >= t.backoff_until;
    bool offline = t.routes_ok && !t.routes_present;
    // Unreadable routes do not count as offline, so full checks go on; without a default route a
    // due check stays due.
    if (!still_tracking(guard, t) || offline || !full_due) continue;
    std::string error;
    auto outcome = co_await full_check(guard, env, t, error);
    now = env.now();
    if (outcome == CheckOutcome::kFailed) {
      // Stops at the maximum, since wrapping to 0 would restart the back-off steps.
      if (t.retry_count < std::numeric_limits<std::uint32_t>::max()) ++t.retry_count;
      // A first failure at 30 s with a 5 s step gives 35 s, so with 2 s ticks the retry runs at 36
      // s.
      t.check_due_at = t.backoff_until = now + guard_backoff(t.retry_count);
      if (t.last_error != error) env.emit(kEventRecoveryError, kGuardErrorPrefix + error);
      t.last_error = error;
    } else if (outcome == CheckOutcome::kSucceeded) {
      t.retry_count = 0;
      t.last_error.reset();
      t.backoff_until = now;
      t.check_due_at = now + kGuardFullCheckInterval;
    }
  }
}

}  // namespace network
