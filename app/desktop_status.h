#pragma once
// A description of the installed client and its kernel for the front end's about page.
#include <filesystem>

#include <nlohmann/json.hpp>

#include "base/result.h"

namespace app {

// {"version", "platform", "architecture", "cores": [{"id", "name", "installed", "bytes"}]} in
// that order. A kernel path that cannot be resolved or read reports the kernel as not installed
// with 0 bytes; nothing here fails.
nlohmann::ordered_json desktop_status(const base::Result<std::filesystem::path>& kernel_executable);

}  // namespace app
