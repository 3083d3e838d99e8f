#pragma once
// One run of the cleanup: stop the legacy service and wait for it, delete its filters in one
// transaction, then delete the service. Each effect happens only after the one before it
// succeeded, so a failed run leaves a state from which the same run can start again.
#include <chrono>
#include <string_view>

#include "tools/stale-service-sweep/failure.h"
#include "tools/stale-service-sweep/filter_engine.h"
#include "tools/stale-service-sweep/service_control.h"

namespace sweep {

// Monotonic time and the pause between status queries; tests pass a clock that only pretends.
class Clock {
 public:
  virtual ~Clock() = default;
  virtual std::chrono::steady_clock::time_point now() = 0;
  virtual void sleep(std::chrono::milliseconds duration) = 0;
};
Clock& system_clock();

Status cleanup(ServiceControl& services, FilterEngine& filters, Clock& clock, std::string_view service_name);

}  // namespace sweep
