#pragma once
// Whether the process is on its way out, and two small guards used along the connect and
// kernel-start paths.
#include <atomic>
#include <chrono>
#include <memory>
#include <string>

#include "base/clock.h"
#include "base/result.h"
#include "engine/connection_log.h"
#include "engine/stage_timer.h"

namespace engine {

// Whether the process is on its way out; set by the application's exit, read by every start path.
struct Lifecycle {
  std::atomic<bool> exiting{false};
};

inline constexpr const char* kExitingCancelledText = "客户端正在退出，已取消启动";

// Succeeds unless the client is exiting; start paths call it before they start anything.
base::Status ensure_not_exiting(const Lifecycle& lifecycle);

// Times one start-up stage: when it goes out of scope it appends
// "[启动耗时] {stage} {elapsed}ms" to the connection log as an info line.
class StartupTimer {
 public:
  explicit StartupTimer(std::string stage, engine::ConnectionLog& log = engine::connection_log());
  ~StartupTimer();
  StartupTimer(const StartupTimer&) = delete;
  StartupTimer& operator=(const StartupTimer&) = delete;

 private:
  std::string stage_;
  engine::ConnectionLog& log_;
  std::chrono::steady_clock::time_point started_;
};

// Times every stage with a StartupTimer on the process's connection log.
class StartupStages final : public StageTimer {
 public:
  std::shared_ptr<void> time(std::string stage) override { return std::make_shared<StartupTimer>(std::move(stage)); }
};

}  // namespace engine
