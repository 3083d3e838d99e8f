#pragma once
// The desktop client's whole life: application description, desktop shell, application, command
// bodies and the event loop. corvane_desktop runs it with the web front end; test programs run it
// around pages of their own.
#include <functional>
#include <optional>
#include <string>

#include <nlohmann/json.hpp>

#include "app/program/launch.h"
#include "base/result.h"
#include "platform/shell/gtk_shell.h"
#include "ui/description/asset_table.h"

namespace program {

// Answers a command before the dispatcher sees it; false hands it on. Only test programs use it.
using CommandIntercept = std::function<bool(const std::string& name, nlohmann::json& args,
                                            const std::string& label, platform::shell::CommandReply& reply)>;

// Returns the process's exit code.
int run_client(const ui::description::AssetTable& assets, CommandIntercept intercept = {}, Launch launch = {});

}  // namespace program
