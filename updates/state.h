#pragma once
// The application-wide update state: the release of the last check with the cached package
// verified for it, the busy flag that keeps check, download and installation apart, and the
// force flag that new connections read.
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "base/result.h"
#include "updates/constants.h"

namespace updates {

// One of the subsystem's fixed texts as a failure.
inline std::unexpected<base::Error> fail_text(std::string_view text) { return base::fail(std::string(text)); }

struct Update;

struct PendingUpdate {
  std::shared_ptr<const Update> release;
  std::optional<std::filesystem::path> package;  // verified in the cache for `release`
};

// The running download's cancel: false at creation, raised once, seen by every wait.
class CancelSignal {
 public:
  void raise() {
    {
      std::lock_guard lock(lock_);
      raised_ = true;
    }
    changed_.notify_all();
  }
  bool raised() const {
    std::lock_guard lock(lock_);
    return raised_;
  }
  // True as soon as the signal is raised; false when `limit` passed first.
  bool wait_for(std::chrono::steady_clock::duration limit) const {
    std::unique_lock lock(lock_);
    ++waiters_;
    const bool raised = changed_.wait_for(lock, limit, [this] { return raised_; });
    --waiters_;
    return raised;
  }
  // Waits under way in `wait_for`: the pause between the passes can be seen from outside.
  int waiters() const {
    std::lock_guard lock(lock_);
    return waiters_;
  }

 private:
  mutable std::mutex lock_;
  mutable std::condition_variable changed_;
  bool raised_ = false;
  mutable int waiters_ = 0;
};

struct Updates {
  std::mutex pending_lock;
  std::optional<PendingUpdate> pending;  // guarded by pending_lock
  std::mutex cancel_lock;
  std::shared_ptr<CancelSignal> cancel;  // guarded by cancel_lock; set while a download runs
  std::atomic<bool> busy{false};
  std::atomic<bool> force{false};
};

// Held for one check, download or installation; a second one fails at once with
// "更新任务正在进行" instead of waiting.
class UpdateTask {
 public:
  static base::Result<UpdateTask> begin(Updates& updates) {
    if (updates.busy.exchange(true)) return base::fail(std::string(kTaskRunningText));
    return UpdateTask(updates);
  }
  UpdateTask(UpdateTask&& other) noexcept : updates_(std::exchange(other.updates_, nullptr)) {}
  UpdateTask& operator=(UpdateTask&&) = delete;
  ~UpdateTask() {
    if (updates_ != nullptr) updates_->busy.store(false);
  }

 private:
  explicit UpdateTask(Updates& updates) : updates_(&updates) {}
  Updates* updates_;
};

// Read without any lock by connecting: a forced release must be installed first.
inline bool forced_update_pending(const Updates& updates) { return updates.force.load(); }

}  // namespace updates
