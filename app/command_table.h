#pragma once
// The fixed table of the commands the front end may invoke: name, whether the body runs at once
// on the UI thread or as a task, the arguments in the order they are read, and the subsystem that
// owns the body.
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace app {

enum class CommandKind { kSync, kAsync };

// The subsystem folder that owns a command's body.
enum class Owner { kApp, kOperator, kLines, kEngine, kNetwork, kSettings, kUpdates };

enum class ArgType {
  kText,       // a JSON string
  kFlag,       // true or false
  kU64,        // an unsigned 64-bit integer
  kEngine,     // "pelk", "mihomo" or "sing-box"
  kJson,       // any JSON value (null included when required)
  kRecord,     // a record read by the reader registered under ArgSpec::record
  kQuickMode,  // the text "quick"
};

struct ArgSpec {
  std::string_view key;
  ArgType type;
  bool optional = false;
  std::string_view record;  // for kRecord: "TraySnapshot", "Settings", "AirportRules", "Nodes"
};

struct CommandSpec {
  std::string_view name;
  CommandKind kind;
  Owner owner;
  bool takes_window;  // the shell supplies the calling window's label
  std::vector<ArgSpec> args;
};

// All commands, in the table's order.
std::span<const CommandSpec> command_table();

// Exact byte match of the name; nullptr for a name the table does not have.
const CommandSpec* find_command(std::string_view name);

std::string_view owner_name(Owner owner);
// "text", "optional flag", "record:Settings", "optional mode:quick", ...
std::string describe(const ArgSpec& arg);

}  // namespace app
