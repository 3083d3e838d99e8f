#pragma once
// The system programs the client starts, by their Windows names, each mapped to a stand-in that
// prints the same output format. A program is always started from an absolute location fixed at
// build or install time (never the search path, never an environment setting), with an argument
// vector and a time limit.
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/result.h"
#include "platform/constants.h"

namespace platform {

struct SystemProgram {
  const char* windows_name;  // "netstat.exe"
  // Windows exit codes wider than the 8 bits a Linux exit status keeps; the stand-in exits with
  // the low byte and the runner restores the full code (sc.exe's 1060 arrives as 36).
  std::vector<std::uint32_t> wide_exit_codes;
};

// reg.exe, cmd.exe, powershell.exe, explorer.exe, rundll32.exe, netstat.exe, msiexec.exe, sc.exe.
const std::vector<SystemProgram>& system_program_table();

struct ProgramRun {
  std::vector<std::string> args;
  std::optional<std::string> stdin_data;  // unset: standard input is closed
  bool capture_output = true;             // false: output goes nowhere
  std::chrono::milliseconds time_limit = kSystemProgramTimeLimit;
  std::size_t output_cap_bytes = kSystemProgramOutputCapBytes;
  // Output past the cap ends the run at once (the program is killed) rather than being drained.
  bool stop_at_output_cap = false;
};

struct ProgramResult {
  std::optional<std::uint32_t> exit_code;  // the Windows exit code; unset when killed
  bool timed_out = false;
  std::string out;
  std::string err;
  bool out_truncated = false;
};

class SystemPrograms {
 public:
  virtual ~SystemPrograms() = default;
  // The absolute location of a program's stand-in; unknown names and missing files fail.
  virtual base::Result<std::filesystem::path> locate(std::string_view windows_name) const = 0;
  // Runs to its end or its time limit. Fails only when the program cannot be started.
  virtual base::Result<ProgramResult> run(std::string_view windows_name, const ProgramRun& run) = 0;
  // Starts without waiting for the end (it is still reaped, and killed at the time limit).
  virtual base::Status start(std::string_view windows_name, const ProgramRun& run) = 0;
};

// Stand-ins from `dir`.
std::unique_ptr<SystemPrograms> make_system_programs(std::filesystem::path dir);
#ifdef _WIN32
// The system's own programs, from the system folder (explorer.exe from the Windows folder,
// powershell.exe from its folder below the system folder).
std::unique_ptr<SystemPrograms> make_windows_system_programs();
#endif
// The directory configured at build time when it exists, else `resources/system-programs`
// beside the running executable.
base::Result<std::filesystem::path> default_system_programs_dir();

// Opens https links in the user's browser.
class LinkLauncher {
 public:
  virtual ~LinkLauncher() = default;
  // Only absolute https links without control characters or blanks are opened; the opener gets
  // the link as one argument and is not waited for.
  virtual base::Status open_https(std::string_view url) = 0;
};

inline constexpr const char* kDesktopOpener = "/usr/bin/xdg-open";
// Starts `opener` with the link.
std::unique_ptr<LinkLauncher> make_link_launcher(std::filesystem::path opener = kDesktopOpener);
#ifdef _WIN32
// The shell's "open" verb.
std::unique_ptr<LinkLauncher> make_windows_link_launcher();
#endif

// Starts `program` (absolute) with `args`, not waited for; a watcher thread reaps it and kills
// it once `time_limit` has passed.
base::Status start_unwaited(const std::string& program, const std::vector<std::string>& args,
                            std::chrono::milliseconds time_limit);

}  // namespace platform
