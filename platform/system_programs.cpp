#include <sys/stat.h>

#include <thread>

#include <fmt/format.h>

#include "base/process.h"
#include "platform/paths.h"
#include "platform/system_programs.h"

#ifndef CORVANE_SYSTEM_PROGRAMS_DIR
#define CORVANE_SYSTEM_PROGRAMS_DIR ""
#endif

namespace platform {
namespace {

namespace fs = std::filesystem;

const SystemProgram* find_program(std::string_view name) {
  for (const auto& p : system_program_table())
    if (name == p.windows_name) return &p;
  return nullptr;
}

std::uint32_t windows_code(const SystemProgram& p, int linux_code) {
  for (auto wide : p.wide_exit_codes)
    if ((wide & 0xff) == static_cast<std::uint32_t>(linux_code)) return wide;
  return static_cast<std::uint32_t>(linux_code);
}

base::ProcessOptions options_for(const fs::path& exe, const ProgramRun& run) {
  base::ProcessOptions o;
  o.executable = exe.string();
  o.args = run.args;
  o.stdin_data = run.stdin_data;
  o.stdout_mode = run.capture_output ? base::StreamMode::kPipe : base::StreamMode::kNull;
  o.stderr_mode = run.capture_output ? base::StreamMode::kPipe : base::StreamMode::kNull;
  o.time_limit = run.time_limit;
  o.output_cap_bytes = run.output_cap_bytes;
  o.stop_at_output_cap = run.stop_at_output_cap;
  return o;
}

class StandInPrograms final : public SystemPrograms {
 public:
  explicit StandInPrograms(fs::path dir) : dir_(std::move(dir)) {}

  base::Result<fs::path> locate(std::string_view windows_name) const override {
    if (!find_program(windows_name)) return base::fail(fmt::format("unknown system program: {}", windows_name));
    if (!dir_.is_absolute()) return base::fail("the system programs directory is not absolute");
    fs::path exe = dir_ / std::string(windows_name);
    struct stat st {};
    if (::stat(exe.c_str(), &st) != 0 || !S_ISREG(st.st_mode) || !(st.st_mode & S_IXUSR))
      return base::fail(fmt::format("system program not found: {}", exe.string()));
    return exe;
  }

  base::Result<ProgramResult> run(std::string_view windows_name, const ProgramRun& run) override {
    auto exe = TRY(locate(windows_name));
    auto r = TRY(base::run_process(options_for(exe, run)));
    ProgramResult out;
    out.timed_out = r.timed_out;
    if (r.status.code) out.exit_code = windows_code(*find_program(windows_name), *r.status.code);
    out.out = std::move(r.out);
    out.err = std::move(r.err);
    out.out_truncated = r.out_truncated;
    return out;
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
    if (!url.starts_with("https://") || url.size() <= 8) return base::fail("only https links are opened");
    for (unsigned char c : url)
      if (c <= 0x20 || c == 0x7f) return base::fail("the link contains blanks or control characters");
    return start_unwaited(opener_.string(), {std::string(url)}, kSystemProgramTimeLimit);
  }

 private:
  fs::path opener_;
};

}  // namespace

const std::vector<SystemProgram>& system_program_table() {
  static const std::vector<SystemProgram> table = {
      {"reg.exe", {}},     {"cmd.exe", {}},      {"powershell.exe", {}}, {"explorer.exe", {}},
      {"rundll32.exe", {}}, {"netstat.exe", {}}, {"msiexec.exe", {1602, 1603, 1619, 1639}},
      {"sc.exe", {1060, 1639}},
  };
  return table;
}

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

base::Status start_unwaited(const std::string& program, const std::vector<std::string>& args,
                            std::chrono::milliseconds time_limit) {
  base::ProcessOptions o;
  o.executable = program;
  o.args = args;
  o.stdout_mode = base::StreamMode::kNull;
  o.stderr_mode = base::StreamMode::kNull;
  o.time_limit = time_limit;
  auto child = TRY(base::Child::spawn(o));
  // The watcher owns the child: it reaps it, and kills it when the limit passes (the Child's
  // destructor), so nothing is left behind as a zombie or a stray process.
  std::thread([c = std::move(child), time_limit]() mutable { (void)c.wait_for(time_limit); }).detach();
  return {};
}

}  // namespace platform
