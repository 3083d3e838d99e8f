#include "engine/lifecycle.h"

#include <fmt/format.h>

namespace engine {

base::Status ensure_not_exiting(const Lifecycle& lifecycle) {
  if (lifecycle.exiting.load()) return base::fail(base::ErrorKind::kCancelled, kExitingCancelledText);
  return {};
}

StartupTimer::StartupTimer(std::string stage, engine::ConnectionLog& log)
    : stage_(std::move(stage)), log_(log), started_(log.clock().monotonic_now()) {}

StartupTimer::~StartupTimer() {
  const auto& clock = log_.clock();
  auto elapsed = std::chrono::duration_cast<std::chrono::milliseconds>(clock.monotonic_now() - started_);
  log_.push_line(engine::format_connection_log_line(
      base::unix_millis(clock.system_now()), engine::LogLevel::kInfo,
      fmt::format("[启动耗时] {} {}ms", stage_, elapsed.count())));
}

}  // namespace engine
