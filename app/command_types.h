#pragma once
// The front end's view of the command table: a TypeScript module naming every command and the
// types of its arguments, so that the page's calls are checked by its compiler. The module is
// checked in (ui/web/src/bridge/commands.ts); command_types_gen writes it.
#include <string>

namespace app {

inline constexpr const char* kCommandTypesPath = "ui/web/src/bridge/commands.ts";

std::string front_end_command_types();

}  // namespace app
