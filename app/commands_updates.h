#pragma once
// The update commands wired to the dispatcher: the check, on the blocking pool (the release
// request and the cache's file work block).
#include <memory>

#include "app/dispatcher.h"
#include "base/runtime.h"
#include "updates/check.h"

namespace app {

inline constexpr std::string_view kUpdateTaskFailedText = "blocking task did not complete";

struct UpdateCommandDeps {
  base::Runtime& runtime;
  updates::UpdateCheckDeps check;
};

// The dependencies must outlive the dispatcher.
void register_update_commands(Dispatcher& dispatcher, std::shared_ptr<UpdateCommandDeps> deps);

}  // namespace app
