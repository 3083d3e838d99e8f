#include "platform/installer_launch.h"

#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <iterator>

#include "platform/system_programs.h"

namespace platform {
namespace {

class LinuxInstallerLaunch final : public InstallerLaunch {
 public:
  explicit LinuxInstallerLaunch(std::filesystem::path programs_dir) : programs_dir_(std::move(programs_dir)) {}

  std::vector<std::string> own_arguments() const override {
    std::ifstream in("/proc/self/cmdline", std::ios::binary);
    const std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    std::vector<std::string> args;
    std::size_t at = 0;
    while (at < text.size()) {
      const std::size_t end = text.find('\0', at);
      args.push_back(text.substr(at, end == std::string::npos ? std::string::npos : end - at));
      if (end == std::string::npos) break;
      at = end + 1;
    }
    if (!args.empty()) args.erase(args.begin());
    return args;
  }

  std::optional<std::string> system_root() const override {
    const char* value = std::getenv("SYSTEMROOT");
    if (value == nullptr) return std::nullopt;
    return std::string(value);
  }

  base::Status start(const std::filesystem::path& program, const std::string& parameters) override {
    // The stand-in gets the program and the parameter text as they would reach the shell.
    return start_unwaited((programs_dir_ / "installer.exe").string(), {program.string(), parameters},
                          std::chrono::minutes(10));
  }

  void end_process(int code) override { ::_exit(code); }

 private:
  std::filesystem::path programs_dir_;
};

}  // namespace

std::unique_ptr<InstallerLaunch> make_installer_launch(std::filesystem::path programs_dir) {
  return std::make_unique<LinuxInstallerLaunch>(std::move(programs_dir));
}

}  // namespace platform
