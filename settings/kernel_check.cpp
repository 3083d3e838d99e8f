#include "settings/kernel_check.h"

#include <system_error>

#include "settings/constants.h"

namespace settings {

namespace {

base::Status test_once(KernelCheckEnv& env, const KernelLaunch& launch, const std::string& config) {
  auto check_dir = launch.work_dir / std::string(kCheckDirName);
  auto result = env.validate_kernel_config(launch.executable, check_dir, config);
  // What the test left behind is of no use, and a failure to remove it must not hide the answer.
  std::error_code ignored;
  std::filesystem::remove_all(check_dir, ignored);
  return result;
}

}  // namespace

base::Status check_advanced_with_kernel(KernelCheckEnv& env, const Settings& settings) {
  std::string config = TRY(env.placeholder_config());
  config = TRY(env.local_split_config(config, settings));
  KernelLaunch launch = TRY(env.prepare_kernel_launch());
  TRY_STATUS(test_once(env, launch, config));
  config = TRY(env.apply_tun_section(config, settings));
  return test_once(env, launch, config);
}

}  // namespace settings
