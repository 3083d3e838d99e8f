#pragma once
// Trying a settings document with the real kernel before it is stored: the configuration of a
// placeholder line with the settings applied is tested once as it is and once with the TUN
// section added, so a document the kernel would refuse never reaches disk.
//
// What the check needs of the lines subsystem (the line's configuration, the rule-source step) and
// of the kernel engine (the kernel's launch paths, its configuration test, the TUN section) comes
// through KernelCheckEnv.
#include <filesystem>
#include <string>

#include "base/result.h"
#include "settings/advanced_settings.h"

namespace settings {

struct KernelLaunch {
  std::filesystem::path executable;
  std::filesystem::path work_dir;
};

class KernelCheckEnv {
 public:
  virtual ~KernelCheckEnv() = default;
  // The kernel configuration of the placeholder line (socks, 127.0.0.1:1080, named "validation").
  virtual base::Result<std::string> placeholder_config() = 0;
  // The overlay with the policy, plus the built-in split rules in rule mode.
  virtual base::Result<std::string> local_split_config(const std::string& config, const Settings& settings) = 0;
  // The installed, intact kernel executable and its work directory (created when missing).
  virtual base::Result<KernelLaunch> prepare_kernel_launch() = 0;
  // Runs the kernel's configuration test with `home` as its home directory.
  virtual base::Status validate_kernel_config(const std::filesystem::path& executable,
                                              const std::filesystem::path& home,
                                              const std::string& config) = 0;
  // The configuration with the TUN section built from the settings' stack and MTU.
  virtual base::Result<std::string> apply_tun_section(const std::string& config, const Settings& settings) = 0;
};

// The caller holds AdvancedGate and the kernel engine's state lock. Runs the kernel at most twice;
// the check directory inside the kernel's work directory is removed after each run.
base::Status check_advanced_with_kernel(KernelCheckEnv& env, const Settings& settings);

}  // namespace settings
