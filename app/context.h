#pragma once
// The application handle: what command bodies, hooks and tasks reach the rest of the client by.
#include <ostream>

#include "app/app_state.h"
#include "app/services.h"
#include "base/runtime.h"
#include "engine/connection_log.h"
#include "platform/shell/shell.h"

namespace app {

struct AppContext {
  platform::shell::Shell& shell;
  base::Runtime& runtime;
  AppState& state;
  engine::ConnectionLog& log;
  Services services;
  std::ostream& err;  // where start-up and exit write their standard-error lines
};

}  // namespace app
