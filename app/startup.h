#pragma once
// The setup hook: runs once, on the UI thread, when the shell's loop is ready.
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include "app/context.h"
#include "base/result.h"

namespace app {

// Prepares the data directory, loads cached state, builds the tray and starts the background
// threads and tasks. An error is fatal for start-up; every other failure is reported and start-up
// goes on. Threads it starts are appended to `threads` (the caller joins them at the end).
base::Status setup_app(AppContext& ctx, std::vector<std::jthread>& threads);

// The owner repair of the data root; never fails start-up, reports on standard error and in the
// connection log.
void repair_data_root_owner(AppContext& ctx, const std::filesystem::path& root);

// "\"C:\\\\Users\\\\a\"" style: the path quoted, backslashes and quotes escaped.
std::string quoted_path(const std::filesystem::path& path);

}  // namespace app
