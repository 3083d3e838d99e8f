/*
 * Runs a program directly as this process's own user and turns the outcome into the Windows error
 * codes that callers of Elevation expect. Both public starts meet in run, which differs for them
 * only in whether an open file is passed along with the path.
 */
#include <unistd.h>

#include <cstdlib>
#include <optional>
#include <string_view>

#include "base/process.h"
#include "platform/elevation.h"

namespace platform {
namespace {

class LinuxElevation final : public Elevation {
 public:
  explicit LinuxElevation(ElevationMode mode) : mode_(mode) {}

  SysResult<bool> is_elevated() override { return ::geteuid() == 0; }

  SysResult<std::uint32_t> run_elevated(const std::string& program, const std::vector<std::string>& args,
                                        std::chrono::milliseconds time_limit) override {
    return run(program, std::nullopt, args, time_limit);
  }

  SysResult<std::uint32_t> run_elevated_file(const base::UniqueFd& file, const std::string& program,
                                             const std::vector<std::string>& args,
                                             std::chrono::milliseconds time_limit) override {
    // Checked before the mode, so an empty descriptor gives the invalid handle error even when
    // starts are declined.
    if (!file) return sys_fail(win::kInvalidHandle);
    return run(program, file.get(), args, time_limit);
  }

 private:
  SysResult<std::uint32_t> run(const std::string& program, std::optional<int> file,
                               const std::vector<std::string>& args, std::chrono::milliseconds time_limit) {
    if (mode_ == ElevationMode::kDeclined) return sys_fail(win::kCancelled);
    base::ProcessOptions o;
    o.executable = program;
    o.executable_fd = file;
    o.args = args;
    o.stdout_mode = base::StreamMode::kNull;
    o.stderr_mode = base::StreamMode::kNull;
    o.time_limit = time_limit;
    auto r = base::run_process(o);
    // Every failure to start gets the one code for a missing file; the text keeps the actual
    // cause.
    if (!r) return std::unexpected(SysError{win::kFileNotFound, r.error().text});
    // Must come before the status: a program killed at the limit would otherwise be reported as an
    // exit code such as 128 + 9 = 137.
    if (r->timed_out) return sys_fail(win::kTimeout);
    if (r->status.code) return static_cast<std::uint32_t>(*r->status.code);
    // Ended by a signal: report it as a failure code, never as success.
    return static_cast<std::uint32_t>(128 + r->status.signal.value_or(0));
  }

  ElevationMode mode_;
};

}  // namespace

ElevationMode elevation_mode_from_env() {
  const char* v = std::getenv(kEnvElevation);
  // Only the exact lower-case word declines; an unset variable or another value means a direct
  // start.
  return v && std::string_view(v) == "declined" ? ElevationMode::kDeclined : ElevationMode::kDirect;
}

std::unique_ptr<Elevation> make_linux_elevation(ElevationMode mode) { return std::make_unique<LinuxElevation>(mode); }

}  // namespace platform
