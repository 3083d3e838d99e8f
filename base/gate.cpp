#include "base/gate.h"

namespace base {

std::optional<Gate::Permit> Gate::try_acquire() {
  std::lock_guard lock(mutex_);
  if (held_) return std::nullopt;
  held_ = true;
  return Permit(this);
}

bool Gate::held() const {
  std::lock_guard lock(mutex_);
  return held_;
}

void Gate::release() {
  std::unique_ptr<detail::Parked<Permit>> next;
  {
    std::lock_guard lock(mutex_);
    if (waiters_.empty()) {
      held_ = false;
      return;
    }
    // The gate stays held and passes straight to the oldest waiter, so nobody can slip in
    // between the release and the hand-over.
    next = std::move(waiters_.front());
    waiters_.pop_front();
  }
  next->complete(Permit(this));
}

void Notify::notify_one() {
  std::unique_ptr<detail::Parked<>> next;
  {
    std::lock_guard lock(mutex_);
    if (waiters_.empty()) {
      stored_ = true;
      return;
    }
    next = std::move(waiters_.front());
    waiters_.pop_front();
  }
  next->complete();
}

}  // namespace base
