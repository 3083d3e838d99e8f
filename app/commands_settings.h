#pragma once
// The advanced settings commands wired to the dispatcher (advanced_load, advanced_save,
// advanced_select_route_mode, advanced_memory) and the reader of the `Settings` record argument.
//
// Every body runs on the blocking pool: the storing commands run the kernel twice while they hold
// AdvancedGate, and advanced_load waits for that gate, so none of them may hold up the UI thread.
#include <functional>
#include <mutex>
#include <optional>

#include "app/dispatcher.h"
#include "app/state_objects.h"
#include "base/runtime.h"
#include "platform/paths.h"
#include "settings/advanced_commands.h"
#include "settings/kernel_check.h"
#include "settings/policy.h"

namespace app {

inline constexpr std::string_view kSettingsBlockingJobFailedText = "blocking task did not complete";

struct SettingsCommandDeps {
  base::Runtime& runtime;
  const platform::Paths& paths;
  AdvancedGate& gate;
  settings::EngineState& engine;
  settings::PolicySource& policy;
  settings::KernelCheckEnv& kernel;
  settings::MemoryProbe& memory;
};

// The kernel engine's state as the settings commands see it: its state lock, and the local
// kernel's process id read by `running_pid` (called with that lock held).
class RuntimeEngineState final : public settings::EngineState {
 public:
  RuntimeEngineState(engine::Runtime& runtime, std::function<std::optional<int>()> running_pid)
      : runtime_(runtime), running_pid_(std::move(running_pid)) {}
  std::mutex& state_lock() override { return runtime_.local_kernel_lock; }
  std::optional<int> running_local_kernel_pid() override { return running_pid_(); }

 private:
  engine::Runtime& runtime_;
  std::function<std::optional<int>()> running_pid_;
};

// Registers the four bodies and the `Settings` record reader (also used by
// connection_rules_validate). The dependencies must outlive the dispatcher.
void register_settings_commands(Dispatcher& dispatcher, SettingsCommandDeps deps);

}  // namespace app
