#include "platform/elevation.h"

#include <filesystem>

#include "base/process.h"
#include "base/win32.h"
// After windows.h (through base/win32.h), which it needs.
#include <shellapi.h>

#include "platform/com_scope_windows.h"

namespace platform {
namespace {

using base::win::UniqueHandle;

std::unexpected<SysError> last_failure() { return sys_fail(::GetLastError()); }

class WindowsElevation final : public Elevation {
 public:
  SysResult<bool> is_elevated() override {
    HANDLE token = nullptr;
    if (!::OpenProcessToken(::GetCurrentProcess(), TOKEN_QUERY, &token)) return last_failure();
    UniqueHandle owned(token);
    TOKEN_ELEVATION elevation{};
    DWORD size = 0;
    if (!::GetTokenInformation(token, TokenElevation, &elevation, sizeof elevation, &size)) return last_failure();
    return elevation.TokenIsElevated != 0;
  }

  SysResult<std::uint32_t> run_elevated(const std::string& program, const std::vector<std::string>& args,
                                        std::chrono::milliseconds time_limit) override {
    // The shell would look a bare name up along the search path.
    if (program.empty() || !std::filesystem::path(base::win::wide(program)).is_absolute())
      return sys_fail(win::kInvalidParameter);
    const std::wstring file = base::win::wide(program);
    const std::wstring parameters = base::windows_command_line(args);
    SHELLEXECUTEINFOW info{};
    info.cbSize = sizeof info;
    // No error dialog of the shell's own: the caller reports the failure.
    info.fMask = SEE_MASK_NOCLOSEPROCESS | SEE_MASK_NO_CONSOLE | SEE_MASK_FLAG_NO_UI;
    info.lpVerb = L"runas";
    info.lpFile = file.c_str();
    info.lpParameters = parameters.c_str();
    info.nShow = SW_HIDE;
    ComScope com;
    // Declined at the prompt: ERROR_CANCELLED (1223), passed on as it is.
    if (!::ShellExecuteExW(&info)) return last_failure();
    if (info.hProcess == nullptr) return sys_fail(win::kInvalidHandle);
    UniqueHandle process(info.hProcess);
    const auto ms = std::clamp<std::chrono::milliseconds::rep>(time_limit.count(), 0, INFINITE - 1);
    const DWORD waited = ::WaitForSingleObject(process.get(), static_cast<DWORD>(ms));
    if (waited == WAIT_TIMEOUT) {
      ::TerminateProcess(process.get(), win::kTimeout);
      ::WaitForSingleObject(process.get(), static_cast<DWORD>(base::kChildReapLimit.count()));
      return sys_fail(win::kTimeout);
    }
    if (waited != WAIT_OBJECT_0) return last_failure();
    DWORD code = 0;
    if (!::GetExitCodeProcess(process.get(), &code)) return last_failure();
    return static_cast<std::uint32_t>(code);
  }

  SysResult<std::uint32_t> run_elevated_file(const base::UniqueFd& file, const std::string& program,
                                             const std::vector<std::string>& args,
                                             std::chrono::milliseconds time_limit) override {
    if (!file) return sys_fail(win::kInvalidHandle);
    // Held (no writing, renaming or deleting) from the check until the program has ended.
    // Refused with ERROR_FILE_INVALID when the path names another file by now.
    auto held = base::hold_same_file(file.get(), program);
    if (!held) return last_failure();
    return run_elevated(program, args, time_limit);
  }
};

}  // namespace

std::unique_ptr<Elevation> make_windows_elevation() { return std::make_unique<WindowsElevation>(); }

}  // namespace platform
