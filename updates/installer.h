#pragma once
// The installer launch: an update package's bytes become an installer file in a fresh private
// work folder, started with the command line its kind needs, and the client ends for it.
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/result.h"
#include "platform/installer_launch.h"
#include "updates/release.h"

namespace updates {

enum class PackageKind { kZip, kNsis, kMsi };

// From the first bytes: "invalid updater binary format" for anything else.
base::Result<PackageKind> package_kind(std::string_view bytes);

// One argument of an NSIS command line: quoted when empty or holding a blank, a TAB or "/".
std::string quote_nsis_argument(std::string_view argument);
// One argument inside the MSI relaunch property.
std::string quote_msi_property(std::string_view argument);

struct InstallerCommand {
  std::filesystem::path program;
  std::vector<std::string> parameters;  // joined with single blanks for the launch
};

struct CommandInputs {
  const UpdaterConfig& config;
  bool relaunch = true;
  std::vector<std::string> own_arguments;  // without the program path
  std::optional<std::string> system_root;
};
// `kind` is kNsis or kMsi.
InstallerCommand installer_command(PackageKind kind, const std::filesystem::path& installer, const CommandInputs& in);

// A fresh folder "<app>-<version>-updater-<6 random>" under `parent`, readable by its owner only.
base::Result<std::filesystem::path> make_update_temp_dir(const std::filesystem::path& parent, std::string_view app_name,
                                                         std::string_view version);

// Whether an archive entry's name stays inside the folder it is extracted to, as Windows reads
// it: no absolute path, no ".." part (either slash), no colon (a drive or a file's stream), no
// part that names a device ("NUL.exe", "con", "COM1.txt").
bool safe_entry_name(std::string_view name);

// Extracts a ZIP archive into `dir` (fresh and private). An archive with an unsafe entry name, a
// link, or more than 1 GiB recorded is refused before anything is written. Each entry is inflated
// a piece at a time straight into its file and refused once it passes its recorded size or does
// not match its check sum; the file of a refused entry is removed.
base::Status extract_zip(std::string_view archive, const std::filesystem::path& dir);

struct InstallerEnv {
  const UpdaterConfig& config;
  std::string app_name;
  std::filesystem::path temp_parent;  // the user's temporary folder
  platform::InstallerLaunch& launch;
  bool relaunch = true;
  // The shell's clean-up before the process ends, run once the installer has started.
  std::function<void()> before_exit = nullptr;
  engine::ConnectionLog* log = nullptr;  // the client's log, for the component's diagnostics
};

// The installer written (or extracted) into its fresh work folder and the command that starts it.
struct PreparedInstaller {
  InstallerCommand command;
  std::optional<std::filesystem::path> written;  // removed again when the start fails
};

// Everything short of the start, so a package that cannot be installed is found before the
// client takes anything down: "invalid updater binary format", the archive's refusal, "binary for
// the current target not found in the archive", or a file error.
base::Result<PreparedInstaller> prepare_installer(const InstallerEnv& env, const Update& release,
                                                  std::string_view package);

// Starts the prepared installer, runs the clean-up before exit and ends the process with exit
// code 0. A start that fails removes the written installer and leaves the client as it was.
base::Status launch_installer(const InstallerEnv& env, const PreparedInstaller& prepared);

// Both of the above. Writes and starts the installer; on success the process ends with exit code 0 (the launch's
// `end_process`), so the function returns only with the component's English error text — or,
// with a launch that does not end the process, with success once it was asked to.
base::Status run_installer(const InstallerEnv& env, const Update& release, std::string_view package);

}  // namespace updates
