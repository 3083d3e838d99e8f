#pragma once
// The line and subscription commands whose bodies live in lines/, and the records the dispatcher
// reads for them, wired into the dispatcher.
#include <string>

#include "app/dispatcher.h"
#include "base/runtime.h"
#include "lines/current_line.h"

namespace platform {
class Paths;
}

namespace app {

struct LinesCommandDeps {
  const platform::Paths& paths;
  base::Runtime& runtime;
  const lines::CurrentLineSlot& current_line;
  // The operator's subscription-refresh address, which marks the account subscription.
  std::string refresh_address;
};

// `nodes_list`, `protocol_engines`, and the readers of the records "Nodes" (a
// std::vector<lines::Node>) and "AirportRules" (a lines::AirportRules). `deps` must outlive the
// dispatcher: the bodies keep a pointer to it and no ownership of their own.
void register_lines_commands(Dispatcher& dispatcher, const LinesCommandDeps& deps);

}  // namespace app
