#include "engine/config_save.h"

#include <system_error>
#include <utility>

#include "engine/kernel_config.h"

namespace engine {

ConfigSave::ConfigSave(std::filesystem::path path, std::shared_ptr<const std::string> text)
    : path_(std::move(path)), text_(std::move(text)) {
  try {
    thread_ = std::thread([this] { run(); });
  } catch (const std::system_error&) {
    // No thread to spare: the save is done when it is committed.
  }
}

ConfigSave::~ConfigSave() {
  {
    std::lock_guard lock(lock_);
    if (decision_ == Decision::kPending) decision_ = Decision::kDrop;
  }
  changed_.notify_all();
  if (thread_.joinable()) thread_.join();
}

void ConfigSave::commit_after(std::shared_ptr<ConfigSave> previous, std::function<void()> before_commit, Ended ended) {
  {
    std::lock_guard lock(lock_);
    previous_ = std::move(previous);
    before_commit_ = std::move(before_commit);
    ended_ = std::move(ended);
    decision_ = Decision::kCommit;
  }
  changed_.notify_all();
  if (!thread_.joinable()) {
    auto staged = storage::stage_private_cache(path_, *text_);
    text_.reset();
    end(Decision::kCommit, std::move(staged));
  }
}

base::Status ConfigSave::wait() {
  std::unique_lock lock(lock_);
  changed_.wait(lock, [this] { return done_; });
  return outcome_;
}

void ConfigSave::run() {
  // Sealed, written and flushed while the kernel comes up.
  auto staged = storage::stage_private_cache(path_, *text_);
  // Staged, the text is needed no more: a connected client keeps one copy, its kernel's.
  text_.reset();
  Decision decision;
  {
    std::unique_lock lock(lock_);
    changed_.wait(lock, [this] { return decision_ != Decision::kPending; });
    decision = decision_;
  }
  end(decision, std::move(staged));
}

void ConfigSave::end(Decision decision, base::Result<storage::StagedPrivateWrite> staged) {
  base::Status outcome = base::fail(std::string(kConfigSaveFailed));
  if (decision == Decision::kCommit) {
    std::shared_ptr<ConfigSave> previous;
    {
      std::lock_guard lock(lock_);
      previous = std::move(previous_);
    }
    // The kernel started before this one came up first: its save goes in first.
    if (previous) (void)previous->wait();
    previous.reset();
    if (before_commit_) before_commit_();
    outcome = staged ? staged->commit() : base::Status(std::unexpected(staged.error()));
  }
  // A staged file that was not put in place goes before the save counts as ended.
  { auto gone = std::move(staged); }
  if (decision == Decision::kCommit && ended_) ended_(outcome);
  {
    std::lock_guard lock(lock_);
    outcome_ = outcome;
    done_ = true;
  }
  changed_.notify_all();
}

void settle_config_save_locked(Runtime& engine) {
  if (engine.config_save) (void)engine.config_save->wait();
}

}  // namespace engine
