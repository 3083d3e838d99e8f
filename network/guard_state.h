#pragma once
// The proxy guard's shared state: whether the client's takeover is guarded, whether the client is
// exiting (closed: the guard never runs again), a pending check request, and a generation that
// every enable, disable, stop and close advances so that guarded work can tell it went stale.
#include <cstdint>

#include "network/state_objects.h"

namespace network {

struct GuardStatus {
  bool active = false;  // enabled and not closed
  std::uint64_t generation = 0;
};

// Unless closed: a new generation, enabled, and the task woken.
void enable_proxy_guard(proxy_guard::Shared& guard);
// Disabled, no check pending, a new generation, and the task woken (also when closed).
void disable_proxy_guard(proxy_guard::Shared& guard);
// Asks an active guard for a full check; wakes the task in every case.
void request_proxy_guard_check(proxy_guard::Shared& guard);
// Stops the guard only while it is active at `generation`; answers whether it did.
bool stop_guard_if_current(proxy_guard::Shared& guard, std::uint64_t generation);
GuardStatus proxy_guard_status(proxy_guard::Shared& guard);
bool proxy_guard_closed(proxy_guard::Shared& guard);
// For the final exit: disabled and closed for good, and the task woken so it ends.
void close_proxy_guard(proxy_guard::Shared& guard);
// Takes a pending check request when the guard is still active at `generation`.
bool take_check_request(proxy_guard::Shared& guard, std::uint64_t generation);

}  // namespace network
