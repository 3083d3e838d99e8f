#include "settings/advanced_commands.h"

#include "settings/advanced_store.h"
#include "settings/constants.h"

namespace settings {

namespace {

bool is_route_mode(std::string_view mode) { return mode == "rule" || mode == "global" || mode == "direct"; }

}  // namespace

Settings without_password(Settings settings) {
  settings.lan_password.clear();
  return settings;
}

base::Result<Settings> advanced_load(AdvancedDeps& deps) {
  return without_password(TRY(load_effective_advanced_settings(deps.gate, deps.paths, deps.policy)));
}

base::Result<Settings> advanced_save(AdvancedDeps& deps, Settings settings) {
  ModePolicy policy = TRY(deps.policy.current());
  if (!policy.allow_mode_change && settings.route_mode != policy.default_mode) {
    return base::fail(std::string(kModeLockedText));
  }
  std::lock_guard gate(deps.gate);
  std::lock_guard engine(deps.engine.state_lock());

  auto document = TRY(advanced_settings_path(deps.paths));
  Settings stored = TRY(load_advanced_settings(document));
  if (settings.lan_password.empty()) settings.lan_password = stored.lan_password;
  TRY_STATUS(validate_advanced_settings(settings));
  TRY_STATUS(check_storable(settings, policy.default_mode));

  // DNS servers are checked by the validation alone; anything else must pass the kernel.
  Settings comparison = stored;
  comparison.dns_mode = settings.dns_mode;
  comparison.dns_servers = settings.dns_servers;
  if (!base::json::same_value(advanced_settings_value(comparison), advanced_settings_value(settings))) {
    TRY_STATUS(check_advanced_with_kernel(deps.kernel, settings));
  }
  TRY_STATUS(store_advanced_settings(document, settings, policy.default_mode, /*mark_defaults=*/true));
  return without_password(std::move(settings));
}

base::Result<Settings> advanced_select_route_mode(AdvancedDeps& deps, const std::string& mode) {
  ModePolicy policy = TRY(deps.policy.current());
  if (!policy.allow_mode_change) return base::fail(std::string(kModeLockedText));
  if (!is_route_mode(mode)) return base::fail(std::string(kRouteModeInvalidText));

  std::lock_guard gate(deps.gate);
  auto document = TRY(advanced_settings_path(deps.paths));
  Settings settings = TRY(load_advanced_settings(document));
  settings.route_mode = mode;
  TRY_STATUS(validate_advanced_settings(settings));

  std::lock_guard engine(deps.engine.state_lock());
  TRY_STATUS(check_advanced_with_kernel(deps.kernel, settings));
  TRY_STATUS(store_advanced_settings(document, settings, policy.default_mode, /*mark_defaults=*/false));
  return without_password(std::move(settings));
}

base::json::OrderedJson write_memory_report(const MemoryReport& report) {
  base::json::OrderedJson out = base::json::OrderedJson::object();
  out["appBytes"] = report.app_bytes;
  out["coreBytes"] = report.core_bytes;
  out["coreRunning"] = report.core_running;
  return out;
}

MemoryReport advanced_memory(EngineState& engine, MemoryProbe& probe) {
  std::optional<int> pid;
  {
    std::lock_guard hold(engine.state_lock());
    pid = engine.running_local_kernel_pid();
  }
  MemoryReport report;
  report.core_running = pid.has_value();
  report.app_bytes = probe.own_resident_bytes();
  report.core_bytes = pid ? probe.resident_bytes(*pid) : 0;
  return report;
}

}  // namespace settings
