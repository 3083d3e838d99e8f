#pragma once
// core_start and core_stop wired to the dispatcher.
#include <functional>
#include <string>

#include "app/dispatcher.h"
#include "app/state_objects.h"
#include "base/result.h"
#include "base/runtime.h"
#include "engine/engine_stop.h"
#include "engine/local_kernel.h"

namespace app {

inline constexpr std::string_view kStartFromLinesPage = "当前连接策略需从线路页启动连接";

struct EngineRunDeps {
  base::Runtime& runtime;
  ConnectionGate& gate;
  engine::LocalStartEnv start;
  engine::EngineStopEnv stop;
  // The connection policy's allow_mode_change, or its error.
  std::function<base::Result<bool>()> allow_mode_change;
  // The rule source in force ("airport" or another), or its error.
  std::function<base::Result<std::string>()> effective_rule_source;
};

// core_start under ConnectionGate, from the policy check to a kernel that came up completely.
base::Task<base::Status> core_start(EngineRunDeps& deps, std::string config);

void register_engine_run_commands(Dispatcher& dispatcher, std::shared_ptr<EngineRunDeps> deps);

}  // namespace app
