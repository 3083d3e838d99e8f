#pragma once
// The rule-source commands wired into the dispatcher: `connection_rules_state` and
// `connection_rules_select` (synchronous; they read the stored subscriptions and write
// `rule-source.json` on the calling thread) and `connection_rules_validate`, which has the kernel
// test a rule source with unsaved settings before the user commits to it.
#include <functional>
#include <mutex>
#include <optional>
#include <string>

#include "app/dispatcher.h"
#include "base/runtime.h"
#include "lines/rules_env.h"
#include "settings/advanced_settings.h"

namespace app {

inline constexpr std::string_view kRulesBlockingJobFailedText = "blocking task did not complete";

struct RulesCommandDeps {
  const lines::RulesEnv& env;
  base::Runtime& runtime;
  std::mutex& advanced_gate;  // AdvancedGate
  std::mutex& engine_lock;    // the kernel engine's state lock; taken after AdvancedGate
  // The kernel's configuration test: the installed kernel checked and its work directory made
  // (prepare_kernel_launch), then `-t` on the configuration (validate_kernel_config).
  std::function<base::Status(const std::string& config)> test_config;
};

// The body of `connection_rules_validate`; runs on the calling thread and takes both locks for
// the build and the kernel test. Stores nothing.
base::Result<std::string> validate_rule_source(const RulesCommandDeps& deps, std::string_view source,
                                               const std::optional<std::string>& line_id,
                                               settings::Settings settings);

// Registers the three bodies and the `Settings` record reader. The dependencies (and what they
// refer to) must outlive the dispatcher.
void register_rules_commands(Dispatcher& dispatcher, RulesCommandDeps deps);

}  // namespace app
