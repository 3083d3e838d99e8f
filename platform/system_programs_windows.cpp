#include <fmt/format.h>

#include "base/win32.h"
// After windows.h (through base/win32.h), which it needs.
#include <shellapi.h>

#include "platform/com_scope_windows.h"
#include "platform/system_programs_impl.h"
#include "platform/system_programs.h"

namespace platform {
namespace {

namespace fs = std::filesystem;

base::Result<fs::path> system_folder(UINT (*query)(LPWSTR, UINT), std::string_view what) {
  wchar_t buffer[MAX_PATH];
  const UINT n = query(buffer, MAX_PATH);
  if (n == 0 || n >= MAX_PATH) return std::unexpected(base::win::last_error(fmt::format("cannot find the {}", what)));
  return fs::path(std::wstring(buffer, n));
}

UINT system_directory(LPWSTR buffer, UINT size) { return ::GetSystemDirectoryW(buffer, size); }
UINT windows_directory(LPWSTR buffer, UINT size) { return ::GetWindowsDirectoryW(buffer, size); }

// Where Windows keeps each program: the system folder, but for the shell (the Windows folder) and
// PowerShell (its own folder below the system folder).
base::Result<fs::path> home_of(std::string_view windows_name) {
  if (windows_name == "explorer.exe") return system_folder(windows_directory, "Windows folder");
  auto system = TRY(system_folder(system_directory, "system folder"));
  if (windows_name == "powershell.exe") return system / "WindowsPowerShell" / "v1.0";
  return system;
}

class WindowsSystemPrograms final : public SystemPrograms {
 public:
  base::Result<fs::path> locate(std::string_view windows_name) const override {
    if (!find_system_program(windows_name)) return base::fail(fmt::format("unknown system program: {}", windows_name));
    fs::path exe = TRY(home_of(windows_name)) / std::string(windows_name);
    std::error_code ec;
    if (!fs::is_regular_file(exe, ec)) return base::fail(fmt::format("system program not found: {}", exe.string()));
    return exe;
  }

  // Windows keeps exit codes whole: nothing to restore.
  base::Result<ProgramResult> run(std::string_view windows_name, const ProgramRun& run) override {
    return run_system_program(TRY(locate(windows_name)), run, {});
  }

  base::Status start(std::string_view windows_name, const ProgramRun& run) override {
    auto exe = TRY(locate(windows_name));
    return start_unwaited(exe.string(), run.args, run.time_limit);
  }
};

// The shell's "open" verb, which hands an https link to the user's browser.
class ShellLinkLauncher final : public LinkLauncher {
 public:
  base::Status open_https(std::string_view url) override {
    TRY_STATUS(check_https_link(url));
    const std::wstring link = base::win::wide(url);
    ComScope com;
    // Above 32 means started.
    auto started = reinterpret_cast<INT_PTR>(::ShellExecuteW(nullptr, L"open", link.c_str(), nullptr, nullptr, SW_SHOWNORMAL));
    if (started <= 32) return std::unexpected(base::win::last_error("cannot open the link"));
    return {};
  }
};

}  // namespace

std::unique_ptr<SystemPrograms> make_windows_system_programs() { return std::make_unique<WindowsSystemPrograms>(); }

std::unique_ptr<LinkLauncher> make_windows_link_launcher() { return std::make_unique<ShellLinkLauncher>(); }

}  // namespace platform
