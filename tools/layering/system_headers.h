#pragma once
// Where the operating system may be called: platform/ and storage/ (and the few base files that
// wrap a single call each, the stand-ins and the tools). Elsewhere a system header is a direct
// call that a port to another system would have to find; this check finds it first.
#include <filesystem>
#include <string>
#include <vector>

#include "tools/layering/layering.h"

namespace layering {

struct SystemHeaderRules {
  std::vector<std::string> headers;         // e.g. "sys/socket.h", as written between <>
  std::vector<std::string> allowed;         // path prefixes that may include them
  std::vector<std::string> not_yet_moved;   // files still calling the system, to be moved
};

// The rules of this tree.
const SystemHeaderRules& project_system_header_rules();

// Every include of a listed header in a C or C++ source under `root` outside the allowed places.
// Tests and their helpers (`*_test.cpp`, `testing/` folders) drive the real system on purpose and
// are left out. A file on the not-yet-moved list that no longer includes any is reported too, so
// the list only shrinks.
std::vector<Violation> check_system_headers(const std::filesystem::path& root, const SystemHeaderRules& rules);

}  // namespace layering
