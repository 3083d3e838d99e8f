#pragma once
// Locks held in memory: a second lock of the same path fails until the first handle is dropped;
// named mutexes exist while a handle lives. `fail_open` makes opening a lock file fail.
#include <map>
#include <memory>
#include <set>
#include <string>

#include "platform/locks.h"

namespace platform {

class FakeLocks final : public Locks {
 public:
  std::expected<std::unique_ptr<LockHandle>, LockFailure> try_lock_exclusive(
      const std::filesystem::path& path) override {
    if (fail_open) return std::unexpected(LockFailure{LockFailure::Kind::kOpenFailed, sys_error(win::kAccessDenied)});
    auto key = path.string();
    if (state_->files.contains(key))
      return std::unexpected(LockFailure{LockFailure::Kind::kBusy, sys_error(win::kLockViolation)});
    state_->files.insert(key);
    return std::make_unique<Held>(state_, key, false);
  }
  SysResult<std::unique_ptr<LockHandle>> open_named_mutex(std::string_view name) override {
    auto key = std::string(name);
    if (mutex_error) return sys_fail(*mutex_error);
    if (state_->mutexes[key] == 0) return sys_fail(win::kFileNotFound);
    ++state_->mutexes[key];
    return std::make_unique<Held>(state_, key, true);
  }
  SysResult<std::unique_ptr<LockHandle>> create_named_mutex(std::string_view name) override {
    auto key = std::string(name);
    ++state_->mutexes[key];
    return std::make_unique<Held>(state_, key, true);
  }

  bool file_locked(const std::filesystem::path& path) const { return state_->files.contains(path.string()); }
  bool fail_open = false;
  std::optional<std::uint32_t> mutex_error;  // every mutex open fails with this code

 private:
  struct State {
    std::set<std::string> files;
    std::map<std::string, int> mutexes;
  };
  class Held final : public LockHandle {
   public:
    Held(std::shared_ptr<State> s, std::string key, bool mutex) : s_(std::move(s)), key_(std::move(key)), mutex_(mutex) {}
    ~Held() override {
      if (mutex_) --s_->mutexes[key_];
      else s_->files.erase(key_);
    }

   private:
    std::shared_ptr<State> s_;
    std::string key_;
    bool mutex_;
  };
  std::shared_ptr<State> state_ = std::make_shared<State>();
};

}  // namespace platform
