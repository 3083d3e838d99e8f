#pragma once
// How run_process paces a child, the same on every system: the run's time limit, and after the
// child exits at most a second more for its output pipes (a grandchild may still hold them open).
// Each implementation waits on its own system's objects until `wake()`.
#include <algorithm>
#include <chrono>
#include <optional>

namespace base::process_pace {

using SteadyClock = std::chrono::steady_clock;
inline constexpr std::chrono::milliseconds kDrainAfterExit{1'000};

enum class Next {
  kWait,  // wait for the streams or the child, at most until wake()
  kDone,  // the run is over
  kKill,  // the time limit passed with the child still running
};

class Pace {
 public:
  explicit Pace(SteadyClock::duration time_limit) : deadline_(SteadyClock::now() + time_limit) {}

  // The child was seen to have exited.
  void exited() { drain_until_ = std::min(deadline_, SteadyClock::now() + kDrainAfterExit); }

  Next next(bool child_exited, bool outputs_open) const {
    if (child_exited && !outputs_open) return Next::kDone;
    auto now = SteadyClock::now();
    if (drain_until_ && now >= *drain_until_) return Next::kDone;
    if (now >= deadline_) return child_exited ? Next::kDone : Next::kKill;
    return Next::kWait;
  }

  // When the current wait must end.
  SteadyClock::time_point wake() const { return drain_until_ ? std::min(deadline_, *drain_until_) : deadline_; }

 private:
  SteadyClock::time_point deadline_;
  std::optional<SteadyClock::time_point> drain_until_;
};

}  // namespace base::process_pace
