#pragma once
// Time as the program sees it: wall-clock time for what is shown or stored, monotonic time for
// what is measured. Code whose behaviour depends on time takes a `Clock&` so tests can move time.
#include <chrono>
#include <cstdint>
#include <mutex>

namespace base {

class Clock {
 public:
  virtual ~Clock() = default;
  virtual std::chrono::system_clock::time_point system_now() const = 0;
  virtual std::chrono::steady_clock::time_point monotonic_now() const = 0;
};

// The real clocks of the machine.
class SystemClock final : public Clock {
 public:
  std::chrono::system_clock::time_point system_now() const override {
    return std::chrono::system_clock::now();
  }
  std::chrono::steady_clock::time_point monotonic_now() const override {
    return std::chrono::steady_clock::now();
  }
};

// The process-wide real clock.
const Clock& system_clock();

// A clock that moves only when told to. Both readings advance together.
class FakeClock final : public Clock {
 public:
  explicit FakeClock(std::chrono::system_clock::time_point system_start =
                         std::chrono::system_clock::time_point(std::chrono::seconds(1'700'000'000)))
      : system_(system_start) {}

  std::chrono::system_clock::time_point system_now() const override {
    std::lock_guard lock(mutex_);
    return system_;
  }
  std::chrono::steady_clock::time_point monotonic_now() const override {
    std::lock_guard lock(mutex_);
    return monotonic_;
  }

  void advance(std::chrono::nanoseconds step) {
    std::lock_guard lock(mutex_);
    system_ += std::chrono::duration_cast<std::chrono::system_clock::duration>(step);
    monotonic_ += std::chrono::duration_cast<std::chrono::steady_clock::duration>(step);
  }

  // Moves only the wall clock, as a user changing the system time would.
  void set_system(std::chrono::system_clock::time_point t) {
    std::lock_guard lock(mutex_);
    system_ = t;
  }

 private:
  mutable std::mutex mutex_;
  std::chrono::system_clock::time_point system_;
  std::chrono::steady_clock::time_point monotonic_{};
};

// Whole milliseconds since 1970-01-01 UTC; an instant before 1970 gives 0.
inline std::uint64_t unix_millis(std::chrono::system_clock::time_point t) {
  auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(t.time_since_epoch()).count();
  return ms < 0 ? 0 : static_cast<std::uint64_t>(ms);
}

}  // namespace base
