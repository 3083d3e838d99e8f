#pragma once
// core_start and core_stop wired to the dispatcher.
#include <cstdint>
#include <string>

#include "app/dispatcher.h"
#include "app/state_objects.h"
#include "base/result.h"
#include "base/runtime.h"
#include "engine/engine_stop.h"
#include "engine/local_kernel.h"
#include "engine/run_constants.h"

namespace app {

inline constexpr std::string_view kStartFromLinesPage = "当前连接策略需从线路页启动连接";

// What core_start asks before a start from outside the lines page.
class StartChecks {
 public:
  // The connection policy's allow_mode_change, or its error.
  virtual base::Result<bool> allow_mode_change() = 0;
  // The rule source in force ("airport" or another), or its error.
  virtual base::Result<std::string> effective_rule_source() = 0;

 protected:
  ~StartChecks() = default;
};

// Allows every start: for a kernel run without a connection policy or rules to ask.
StartChecks& unchecked_starts();

struct EngineRunDeps {
  base::Runtime& runtime;
  ConnectionGate& gate;
  engine::LocalStartEnv start;
  engine::EngineStopEnv stop;
  StartChecks& checks;
  // The one port a configuration from the page may listen on (engine/page_config.h).
  std::uint16_t page_config_port = engine::kMixedPort;
};

// core_start under ConnectionGate, from the policy check to a kernel that came up completely.
base::Task<base::Status> core_start(EngineRunDeps& deps, std::string config);

void register_engine_run_commands(Dispatcher& dispatcher, std::shared_ptr<EngineRunDeps> deps);

}  // namespace app
