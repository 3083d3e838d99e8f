#pragma once
// The stored configuration of the local kernel (`config.yaml` in the kernel's work folder, through
// the private store) is that of the last kernel that came up. A start seals and flushes its save
// beside the stored file on a thread of its own while the kernel comes up, and once the kernel
// came up that thread puts it in place, after the start has answered: a busy disk's flush never
// holds a connect back. A save is committed only after the save of the kernel started before it
// has ended, so the stored file always names the latest kernel that came up; a client that ends
// before the commit (killed, or its start failed) leaves the previous stored file and a staged file
// that the next start-up removes with the other stale temporary files.
#include <condition_variable>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>

#include "base/result.h"
#include "engine/state_objects.h"
#include "storage/private_store.h"

namespace engine {

class ConfigSave {
 public:
  // What happens once the save has ended, committed or not (on the save's own thread).
  using Ended = std::function<void(const base::Status&)>;

  // `text` is shared with the kernel's feeder; the save lets go of it once it is staged.
  ConfigSave(std::filesystem::path path, std::shared_ptr<const std::string> text);
  ConfigSave(const ConfigSave&) = delete;
  ConfigSave& operator=(const ConfigSave&) = delete;
  // A save that was never told to commit is dropped; waits for the save's thread.
  ~ConfigSave();

  // The kernel came up: the save is put in place once `previous` (the save of the kernel started
  // before, or none) has ended; `before_commit` runs just before (tests hold the commit there),
  // `ended` after. Without a thread of its own the save is done here, before this returns.
  void commit_after(std::shared_ptr<ConfigSave> previous, std::function<void()> before_commit, Ended ended);

  // Waits until the save has ended; its outcome (a dropped save fails).
  base::Status wait();

 private:
  enum class Decision { kPending, kCommit, kDrop };
  void run();
  // Puts the staged save in place when told to commit (it is removed otherwise), and records the
  // outcome.
  void end(Decision decision, base::Result<storage::StagedPrivateWrite> staged);

  const std::filesystem::path path_;
  std::shared_ptr<const std::string> text_;
  std::mutex lock_;
  std::condition_variable changed_;
  Decision decision_ = Decision::kPending;
  std::shared_ptr<ConfigSave> previous_;
  std::function<void()> before_commit_;
  Ended ended_;
  bool done_ = false;
  base::Status outcome_;
  std::thread thread_;
};

// Waits until the save of the last started kernel's configuration has ended, so the stored file
// is the one a reader or a writer of it expects. The engine state lock is held by the caller.
void settle_config_save_locked(Runtime& engine);

}  // namespace engine
