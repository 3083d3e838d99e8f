#pragma once
// The application-wide update state: the release of the last check with the cached package
// verified for it, the busy flag that keeps check, download and installation apart, and the
// force flag that new connections read.
#include <atomic>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <utility>

#include "base/result.h"
#include "updates/constants.h"

namespace updates {

struct Update;

struct PendingUpdate {
  std::shared_ptr<const Update> release;
  std::optional<std::filesystem::path> package;  // verified in the cache for `release`
};

struct Updates {
  std::mutex pending_lock;
  std::optional<PendingUpdate> pending;  // guarded by pending_lock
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
