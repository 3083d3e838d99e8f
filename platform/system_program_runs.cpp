#include "platform/system_programs_impl.h"

#include <thread>

#include "base/process.h"

namespace platform {
namespace {

std::uint32_t restored_code(std::span<const std::uint32_t> wide_exit_codes, int code) {
  for (auto wide : wide_exit_codes)
    if ((wide & 0xff) == static_cast<std::uint32_t>(code)) return wide;
  return static_cast<std::uint32_t>(code);
}

base::ProcessOptions options_for(const std::filesystem::path& exe, const ProgramRun& run) {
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

}  // namespace

const SystemProgram* find_system_program(std::string_view windows_name) {
  for (const auto& p : system_program_table())
    if (windows_name == p.windows_name) return &p;
  return nullptr;
}

base::Result<ProgramResult> run_system_program(const std::filesystem::path& exe, const ProgramRun& run,
                                               std::span<const std::uint32_t> wide_exit_codes) {
  auto r = TRY(base::run_process(options_for(exe, run)));
  ProgramResult out;
  out.timed_out = r.timed_out;
  if (r.status.code) out.exit_code = restored_code(wide_exit_codes, *r.status.code);
  out.out = std::move(r.out);
  out.err = std::move(r.err);
  out.out_truncated = r.out_truncated;
  return out;
}

base::Status check_https_link(std::string_view url) {
  if (!url.starts_with("https://") || url.size() <= 8) return base::fail("only https links are opened");
  for (unsigned char c : url)
    if (c <= 0x20 || c == 0x7f) return base::fail("the link contains blanks or control characters");
  return {};
}

const std::vector<SystemProgram>& system_program_table() {
  static const std::vector<SystemProgram> table = {
      {"reg.exe", {}},     {"cmd.exe", {}},      {"powershell.exe", {}}, {"explorer.exe", {}},
      {"rundll32.exe", {}}, {"netstat.exe", {}}, {"msiexec.exe", {1602, 1603, 1619, 1639}},
      {"sc.exe", {1060, 1639}},
  };
  return table;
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
