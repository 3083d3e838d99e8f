#include <sys/stat.h>

#include <fmt/format.h>

#include "base/process.h"
#include "platform/paths.h"
#include "platform/system_programs_impl.h"
#include "platform/system_programs.h"

#ifndef CORVANE_SYSTEM_PROGRAMS_DIR
#define CORVANE_SYSTEM_PROGRAMS_DIR ""
#endif

namespace platform {
namespace {

namespace fs = std::filesystem;

class StandInPrograms final : public SystemPrograms {
 public:
  explicit StandInPrograms(fs::path dir) : dir_(std::move(dir)) {}

  base::Result<fs::path> locate(std::string_view windows_name) const override {
    if (!find_system_program(windows_name)) return base::fail(fmt::format("unknown system program: {}", windows_name));
    if (!dir_.is_absolute()) return base::fail("the system programs directory is not absolute");
    fs::path exe = dir_ / std::string(windows_name);
    struct stat st {};
    if (::stat(exe.c_str(), &st) != 0 || !S_ISREG(st.st_mode) || !(st.st_mode & S_IXUSR))
      return base::fail(fmt::format("system program not found: {}", exe.string()));
    return exe;
  }

  base::Result<ProgramResult> run(std::string_view windows_name, const ProgramRun& run) override {
    auto exe = TRY(locate(windows_name));
    // A stand-in exits with the low byte of a wide Windows code; the runner restores it.
    return run_system_program(exe, run, find_system_program(windows_name)->wide_exit_codes);
  }

  base::Status start(std::string_view windows_name, const ProgramRun& run) override {
    auto exe = TRY(locate(windows_name));
    return start_unwaited(exe.string(), run.args, run.time_limit);
  }

 private:
  fs::path dir_;
};

class DesktopLinkLauncher final : public LinkLauncher {
 public:
  explicit DesktopLinkLauncher(fs::path opener) : opener_(std::move(opener)) {}

  base::Status open_https(std::string_view url) override {
    TRY_STATUS(check_https_link(url));
    return start_unwaited(opener_.string(), {std::string(url)}, kSystemProgramTimeLimit);
  }

 private:
  fs::path opener_;
};

}  // namespace

std::unique_ptr<SystemPrograms> make_system_programs(fs::path dir) {
  return std::make_unique<StandInPrograms>(std::move(dir));
}

base::Result<fs::path> default_system_programs_dir() {
  fs::path built(CORVANE_SYSTEM_PROGRAMS_DIR);
  std::error_code ec;
  if (!built.empty() && built.is_absolute() && fs::is_directory(built, ec)) return built;
  return TRY(executable_dir()) / "resources" / "system-programs";
}

std::unique_ptr<LinkLauncher> make_link_launcher(fs::path opener) {
  return std::make_unique<DesktopLinkLauncher>(std::move(opener));
}

}  // namespace platform
