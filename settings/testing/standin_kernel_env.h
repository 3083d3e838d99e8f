#pragma once
// The kernel check against the stand-in kernel, for tests: the placeholder line's configuration
// as the lines subsystem builds it (checked in), the overlay as the rule-source step, and the kernel's configuration
// test run as a child process (`-t -d <home> -f -`, the configuration on standard input). The
// kernel engine's own launch and test replace this in the program.
#include <filesystem>
#include <optional>
#include <string>

#include "settings/kernel_check.h"
#include "settings/policy.h"

namespace settings::testing {

// The stand-in kernel's path when the build has it.
std::optional<std::filesystem::path> standin_kernel();

// Runs the stand-in's configuration test on `config` with `home` as its home directory.
base::Status run_kernel_test(const std::filesystem::path& executable, const std::filesystem::path& home,
                             const std::string& config);

class StandinKernelEnv : public KernelCheckEnv {
 public:
  // `executable` may name a file that does not exist (the kernel is not installed).
  StandinKernelEnv(std::filesystem::path executable, std::filesystem::path work_dir, PolicySource& policy)
      : executable_(std::move(executable)), work_dir_(std::move(work_dir)), policy_(policy) {}

  base::Result<std::string> placeholder_config() override;
  base::Result<std::string> local_split_config(const std::string& config, const Settings& settings) override;
  base::Result<KernelLaunch> prepare_kernel_launch() override;
  base::Status validate_kernel_config(const std::filesystem::path& executable, const std::filesystem::path& home,
                                      const std::string& config) override;
  base::Result<std::string> apply_tun_section(const std::string& config, const Settings& settings) override;

  int kernel_runs = 0;
  int tun_tests = 0;  // kernel runs whose configuration held a TUN section
  std::vector<std::string> homes;  // the home directory of each run

 private:
  std::filesystem::path executable_;
  std::filesystem::path work_dir_;
  PolicySource& policy_;
};

}  // namespace settings::testing
