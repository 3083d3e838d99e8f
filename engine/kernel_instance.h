#pragma once
// The local kernel this client started, recorded in the data root as `pelk-instance.json` (the
// process id, its start time and its program file) for as long as it runs. A client that was
// killed cannot end its kernel itself; its kernel is tied to it and normally ends with it, and
// where that did not happen the next start ends the kernel it finds recorded, before anything
// takes the client's port. A process is ended only when all three recorded facts match it and its
// program file is the kernel this client ships, never because of its name.
#include <chrono>
#include <filesystem>
#include <iosfwd>
#include <string>
#include <string_view>

#include "base/result.h"
#include "platform/child_processes.h"
#include "platform/paths.h"

namespace engine {

inline constexpr std::string_view kKernelInstanceFile = "pelk-instance.json";
inline constexpr std::chrono::milliseconds kStaleKernelEndLimit{5'000};

// `<data root>/pelk-instance.json`.
base::Result<std::filesystem::path> kernel_instance_path(const platform::Paths& paths);

std::string write_kernel_instance(const platform::ProcessIdentity& identity);
base::Result<platform::ProcessIdentity> read_kernel_instance(std::string_view text);

// Records the running kernel (owner-only, replaced atomically); answers the record's path.
base::Result<std::filesystem::path> record_kernel_instance(const platform::Paths& paths,
                                                           const platform::ProcessIdentity& identity);

// At start-up: ends the kernel a previous run of this client left running (when the recorded
// process still is that process and runs the client's own kernel file) and removes the record. Lines for the diagnostics go to `err`.
base::Status end_stale_kernel(const platform::Paths& paths, platform::ChildProcesses& processes, std::ostream& err);

}  // namespace engine
