#include "app/command_types.h"

#include <fmt/format.h>

#include "app/command_table.h"

namespace app {

namespace {

std::string ts_type(const ArgSpec& arg) {
  switch (arg.type) {
    case ArgType::kText: return "string";
    case ArgType::kFlag: return "boolean";
    case ArgType::kU64: return "number";
    case ArgType::kEngine: return "EngineName";
    case ArgType::kJson: return "unknown";
    // The backend reads the record; the page only has to send an object (a list of them for a
    // list record).
    case ArgType::kRecord: return record_info(arg.record).list ? "readonly object[]" : "object";
    case ArgType::kQuickMode: return "\"quick\"";
  }
  return "never";
}

std::string ts_args(const CommandSpec& spec) {
  if (spec.args.empty()) return "Record<string, never>";
  std::string out = "{ ";
  for (std::size_t i = 0; i < spec.args.size(); ++i) {
    const ArgSpec& arg = spec.args[i];
    if (i > 0) out += "; ";
    // An optional argument sent as null counts as not sent.
    out += arg.optional ? fmt::format("{}?: {} | null", arg.key, ts_type(arg))
                        : fmt::format("{}: {}", arg.key, ts_type(arg));
  }
  return out + " }";
}

}  // namespace

std::string front_end_command_types() {
  std::string out =
      "// Written by command_types_gen from the command table (app/command_table.h); do not edit.\n"
      "// After a change to the table: scripts/build release command_types_gen &&\n"
      "//   build/release/app/command_types_gen ui/web/src/bridge/commands.ts\n"
      "\n"
      "export type EngineName = \"pelk\" | \"mihomo\" | \"sing-box\";\n"
      "\n"
      "// The arguments of each command the backend answers.\n"
      "export interface CommandArgTypes {\n";
  for (const CommandSpec& spec : command_table()) {
    out += fmt::format("  {}: {};\n", spec.name, ts_args(spec));
  }
  out +=
      "}\n"
      "\n"
      "export type CommandName = keyof CommandArgTypes;\n";
  return out;
}

}  // namespace app
