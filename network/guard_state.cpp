#include "network/guard_state.h"

#include <mutex>
#include <utility>

namespace network {

void enable_proxy_guard(proxy_guard::Shared& guard) {
  {
    std::lock_guard lock(guard.guard_state_lock);
    auto& s = guard.guard_state;
    if (s.stopped) return;
    ++s.generation;
    s.enabled = true;
  }
  guard.wake.notify_one();
}

void disable_proxy_guard(proxy_guard::Shared& guard) {
  {
    std::lock_guard lock(guard.guard_state_lock);
    auto& s = guard.guard_state;
    s.enabled = false;
    s.check_requested = false;
    ++s.generation;
  }
  guard.wake.notify_one();
}

void request_proxy_guard_check(proxy_guard::Shared& guard) {
  {
    std::lock_guard lock(guard.guard_state_lock);
    auto& s = guard.guard_state;
    if (s.enabled && !s.stopped) s.check_requested = true;
  }
  guard.wake.notify_one();
}

bool stop_guard_if_current(proxy_guard::Shared& guard, std::uint64_t generation) {
  {
    std::lock_guard lock(guard.guard_state_lock);
    auto& s = guard.guard_state;
    if (!s.enabled || s.stopped || s.generation != generation) return false;
    s.enabled = false;
    s.check_requested = false;
    s.generation = generation + 1;
  }
  guard.wake.notify_one();
  return true;
}

GuardStatus proxy_guard_status(proxy_guard::Shared& guard) {
  std::lock_guard lock(guard.guard_state_lock);
  const auto& s = guard.guard_state;
  return GuardStatus{s.enabled && !s.stopped, s.generation};
}

bool proxy_guard_closed(proxy_guard::Shared& guard) {
  std::lock_guard lock(guard.guard_state_lock);
  return guard.guard_state.stopped;
}

void close_proxy_guard(proxy_guard::Shared& guard) {
  {
    std::lock_guard lock(guard.guard_state_lock);
    auto& s = guard.guard_state;
    s.enabled = false;
    s.stopped = true;
    s.check_requested = false;
    ++s.generation;
  }
  guard.wake.notify_one();
}

bool take_check_request(proxy_guard::Shared& guard, std::uint64_t generation) {
  std::lock_guard lock(guard.guard_state_lock);
  auto& s = guard.guard_state;
  if (!s.enabled || s.stopped || s.generation != generation) return false;
  return std::exchange(s.check_requested, false);
}

}  // namespace network
