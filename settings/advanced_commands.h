#pragma once
// The bodies of the advanced commands: load the effective document, save a new one after the
// kernel has accepted it, change only the route mode, and report memory use. Every answered
// document carries an empty `lanPassword`: the stored password never leaves the backend.
#include <cstdint>
#include <mutex>
#include <optional>
#include <string>

#include "base/json.h"
#include "base/result.h"
#include "platform/paths.h"
#include "platform/resident_memory.h"
#include "settings/advanced_settings.h"
#include "settings/kernel_check.h"
#include "settings/policy.h"

namespace settings {

// The kernel engine's state lock and what the commands read under it.
class EngineState {
 public:
  virtual ~EngineState() = default;
  // Taken after AdvancedGate by the storing commands and held across the kernel check, so nothing
  // starts or replaces the kernel meanwhile.
  virtual std::mutex& state_lock() = 0;
  // Called with state_lock held: the process id of the local kernel child while it has not exited.
  virtual std::optional<int> running_local_kernel_pid() = 0;
};

using MemoryProbe = platform::ResidentMemory;

struct AdvancedDeps {
  const platform::Paths& paths;
  std::mutex& gate;  // AdvancedGate
  EngineState& engine;
  PolicySource& policy;
  KernelCheckEnv& kernel;
};

// The document with the stored LAN password taken out.
Settings without_password(Settings settings);

base::Result<Settings> advanced_load(AdvancedDeps& deps);
base::Result<Settings> advanced_save(AdvancedDeps& deps, Settings settings);
base::Result<Settings> advanced_select_route_mode(AdvancedDeps& deps, const std::string& mode);

struct MemoryReport {
  std::uint64_t app_bytes = 0;
  std::uint64_t core_bytes = 0;
  bool core_running = false;
  bool operator==(const MemoryReport&) const = default;
};
// {appBytes, coreBytes, coreRunning}.
base::json::OrderedJson write_memory_report(const MemoryReport& report);

// Takes the engine's state lock only to find the kernel; measures outside it.
MemoryReport advanced_memory(EngineState& engine, MemoryProbe& probe);

}  // namespace settings
