#pragma once
// The kernel engine's commands that reach into the background service: core_logs (the hosted
// log or the local one).
#include <memory>

#include "app/dispatcher.h"
#include "base/runtime.h"
#include "engine/kernel_logs.h"

namespace app {

struct CoreLogsDeps {
  base::Runtime& runtime;
  engine::CoreLogsEnv env;
};

void register_core_logs_command(Dispatcher& dispatcher, std::shared_ptr<CoreLogsDeps> deps);

}  // namespace app
