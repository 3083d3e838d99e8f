#pragma once
// Timing of the named stages of a start or a switch, for the developer's start-up report.
#include <memory>
#include <string>

namespace engine {

class StageTimer {
 public:
  virtual ~StageTimer() = default;
  // Times `stage` until the returned object is dropped.
  virtual std::shared_ptr<void> time(std::string stage) = 0;
};

// Leaves every stage untimed.
class UntimedStages final : public StageTimer {
 public:
  std::shared_ptr<void> time(std::string) override { return nullptr; }
};

// The process's untimed stages, for whoever is not asked to time them.
inline StageTimer& untimed_stages() {
  static UntimedStages untimed;
  return untimed;
}

}  // namespace engine
