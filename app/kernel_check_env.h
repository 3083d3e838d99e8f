#pragma once
// The program's kernel check for advanced settings: the placeholder line as the lines subsystem
// builds it, the rule step supplied by the rules subsystem, and the installed kernel's own launch,
// configuration test and TUN section from the engine.
#include <functional>
#include <optional>
#include <string>

#include "engine/kernel_config.h"
#include "engine/kernel_files.h"
#include "lines/connection_policy.h"
#include "platform/paths.h"
#include "settings/kernel_check.h"
#include "settings/policy.h"

namespace app {

// The advanced settings' view of the operator's connection policy.
class LinesPolicySource final : public settings::PolicySource {
 public:
  explicit LinesPolicySource(const lines::PolicySlot& slot = lines::process_policy_slot()) : slot_(slot) {}
  base::Result<settings::ModePolicy> current() override;

 private:
  const lines::PolicySlot& slot_;
};

class EngineKernelCheckEnv final : public settings::KernelCheckEnv {
 public:
  // The configuration with the rules of the effective rule source in route mode "rule" (the
  // built-in split rules) and the advanced overlay.
  using SplitConfig = std::function<base::Result<std::string>(const std::string&, const settings::Settings&)>;

  EngineKernelCheckEnv(const platform::Paths& paths, SplitConfig split, engine::ConfigTestOptions test_options = {})
      : paths_(paths), split_(std::move(split)), test_options_(std::move(test_options)) {}

  base::Result<std::string> placeholder_config() override;
  base::Result<std::string> local_split_config(const std::string& config, const settings::Settings& s) override;
  base::Result<settings::KernelLaunch> prepare_kernel_launch() override;
  base::Status validate_kernel_config(const std::filesystem::path& executable, const std::filesystem::path& home,
                                      const std::string& config) override;
  base::Result<std::string> apply_tun_section(const std::string& config, const settings::Settings& s) override;

  // Tests pass their own kernel record list; empty means the embedded one.
  std::string record_list;

 private:
  const platform::Paths& paths_;
  SplitConfig split_;
  engine::ConfigTestOptions test_options_;
  // The launch prepared last: the configuration test starts the very file that was checked.
  std::optional<engine::KernelLaunch> launch_;
};

}  // namespace app
