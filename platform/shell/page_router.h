#pragma once
// The page's own shell commands ("shell.<component>.<command>", given here as the grant
// "component.command"), answered over the shell's facets. Every shell routes through this one
// function, so what a page gets does not depend on the backend beyond its primitives' answers.
// The caller checks the window's permission for the grant first.
#include <string>

#include <nlohmann/json.hpp>

#include "base/result.h"
#include "platform/shell/notification_facet.h"
#include "platform/shell/window_facet.h"

namespace platform::shell {

// The application as `app.*` answers it.
struct AppFacts {
  std::string version;
  std::string name;
  std::string identifier;
};

// `caller` is the label of the window that sent the command; window commands act on it unless
// the arguments name another `label`.
base::Result<nlohmann::json> route_page_command(WindowFacet& windows, NotificationFacet& notifications,
                                                const AppFacts& app, const std::string& caller,
                                                const std::string& grant, const nlohmann::json& args);

}  // namespace platform::shell
