#include "platform/installer_launch.h"

#include <cstdlib>

#include "base/win32.h"
// After windows.h (through base/win32.h), which it needs.
#include <shellapi.h>

#include "platform/com_scope_windows.h"

namespace platform {
namespace {

class WindowsInstallerLaunch final : public InstallerLaunch {
 public:
  std::vector<std::string> own_arguments() const override {
    int argc = 0;
    wchar_t** argv = ::CommandLineToArgvW(::GetCommandLineW(), &argc);
    std::vector<std::string> args;
    if (argv == nullptr) return args;
    for (int i = 1; i < argc; ++i) args.push_back(base::win::narrow(argv[i]));
    ::LocalFree(argv);
    return args;
  }

  // SYSTEMROOT when it is set; otherwise the system's own answer, so that msiexec.exe is always
  // named by its full path (the launch takes no name the search path would have to find).
  std::optional<std::string> system_root() const override {
    DWORD size = ::GetEnvironmentVariableW(L"SYSTEMROOT", nullptr, 0);
    if (size != 0) {
      std::wstring value(size, L'\0');
      size = ::GetEnvironmentVariableW(L"SYSTEMROOT", value.data(), size);
      value.resize(size);
      return base::win::narrow(value);
    }
    std::wstring folder(MAX_PATH, L'\0');
    const UINT length = ::GetSystemWindowsDirectoryW(folder.data(), static_cast<UINT>(folder.size()));
    if (length == 0 || length >= folder.size()) return std::nullopt;
    folder.resize(length);
    return base::win::narrow(folder);
  }

  // The shell's "open" verb with the parameter text as it stands; the installer is not waited
  // for and outlives the client.
  base::Status start(const std::filesystem::path& program, const std::string& parameters) override {
    if (!program.is_absolute()) return base::fail("the installer must be named by an absolute path");
    const std::wstring file = program.wstring();
    const std::wstring text = base::win::wide(parameters);
    ComScope com;
    // No owner window and no working folder; above 32 means started.
    auto started = reinterpret_cast<INT_PTR>(::ShellExecuteW(nullptr, L"open", file.c_str(), text.c_str(), nullptr, SW_SHOW));
    if (started <= 32) return std::unexpected(base::win::last_error("cannot start the installer"));
    return {};
  }

  void end_process(int code) override { ::TerminateProcess(::GetCurrentProcess(), static_cast<UINT>(code)); }
};

}  // namespace

std::unique_ptr<InstallerLaunch> make_windows_installer_launch() { return std::make_unique<WindowsInstallerLaunch>(); }

}  // namespace platform
