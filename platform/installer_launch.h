#pragma once
// Hands an update's installer to the system and ends the client for it. The installer is started
// by its path with one parameter text, the way the shell's "open" verb takes them; on this
// platform the start goes to the installer stand-in beside the system programs, which records
// how it was started.
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "base/result.h"

namespace platform {

class InstallerLaunch {
 public:
  virtual ~InstallerLaunch() = default;
  // The client's own command-line arguments without the program path.
  virtual std::vector<std::string> own_arguments() const = 0;
  // The Windows folder, where msiexec.exe is found: the SYSTEMROOT setting of the environment,
  // and on Windows the system's own answer when that is not set.
  virtual std::optional<std::string> system_root() const = 0;
  // Starts `program` with `parameters` and does not wait for it; the installer outlives the
  // client, which ends right after.
  virtual base::Status start(const std::filesystem::path& program, const std::string& parameters) = 0;
  // Ends the process at once with `code`: no exit handler and no further clean-up runs.
  virtual void end_process(int code) = 0;
};

// The environment setting the installer stand-in appends its record to (one JSON line: program,
// parameters, environment).
inline constexpr const char* kInstallerRecordSetting = "CORVANE_INSTALLER_RECORD";

// Starts through `programs_dir`/installer.exe.
std::unique_ptr<InstallerLaunch> make_installer_launch(std::filesystem::path programs_dir);
#ifdef _WIN32
// The real installer: started through the shell's "open" verb.
std::unique_ptr<InstallerLaunch> make_windows_installer_launch();
#endif

}  // namespace platform
