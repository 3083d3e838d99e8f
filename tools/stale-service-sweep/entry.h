#pragma once
// The tool's entry: the embedded manifest, then the command line, then the cleanup. Failures
// come back as values; only `main` writes, and only the one line of a failed cleanup.
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "tools/stale-service-sweep/cleanup.h"
#include "tools/stale-service-sweep/state_files.h"

namespace sweep {

struct Outcome {
  int exit_code = 0;
  std::optional<std::string> error_line;  // without its line feed
};

// `args` without the program name. The machine state is found through `env` (the platform state
// root); the service table and the filter store there are what the cleanup changes.
Outcome run(std::span<const std::string_view> args, std::string_view manifest, const EnvLookup& env, Clock& clock);

}  // namespace sweep
