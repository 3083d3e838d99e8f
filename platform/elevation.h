#pragma once
// Elevated starts ("runas") and the question whether this process already runs elevated.
// Here an elevated start is a direct start (there is no prompt); it can be told to fail as if
// the user declined, which is what callers must survive.
#include <chrono>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "base/fs.h"
#include "platform/constants.h"
#include "platform/sys_error.h"

namespace platform {

class Elevation {
 public:
  virtual ~Elevation() = default;
  // Whether the process token is elevated (here: the effective user is root).
  virtual SysResult<bool> is_elevated() = 0;
  // Starts `program` (absolute path) elevated with a hidden window and waits for it, at most
  // `time_limit` (a program still running then is killed: code 1460). Declined: code 1223.
  // Returns the program's exit code.
  virtual SysResult<std::uint32_t> run_elevated(const std::string& program, const std::vector<std::string>& args,
                                                std::chrono::milliseconds time_limit = kElevatedProgramTimeLimit) = 0;
  // The same for a program the caller has opened and checked: what runs is that open file, not
  // whatever lies at `program` by then (`program` still names it to the started program).
  virtual SysResult<std::uint32_t> run_elevated_file(const base::UniqueFd& file, const std::string& program,
                                                     const std::vector<std::string>& args,
                                                     std::chrono::milliseconds time_limit = kElevatedProgramTimeLimit) = 0;
};

enum class ElevationMode { kDirect, kDeclined };

// kDirect unless CORVANE_ELEVATION is "declined".
ElevationMode elevation_mode_from_env();
std::unique_ptr<Elevation> make_linux_elevation(ElevationMode mode = elevation_mode_from_env());
#ifdef _WIN32
// The real prompt ("runas"). Windows starts programs by path only: run_elevated_file runs the
// path while it still names the opened file, held so that it cannot be replaced meanwhile.
std::unique_ptr<Elevation> make_windows_elevation();
#endif

}  // namespace platform
