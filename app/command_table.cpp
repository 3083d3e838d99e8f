#include "app/command_table.h"

#include <array>
#include <cstring>

namespace app {

namespace {

constexpr ArgSpec text(std::string_view k) { return {k, ArgType::kText, false, {}}; }
constexpr ArgSpec opt_text(std::string_view k) { return {k, ArgType::kText, true, {}}; }
constexpr ArgSpec flag(std::string_view k) { return {k, ArgType::kFlag, false, {}}; }
constexpr ArgSpec opt_flag(std::string_view k) { return {k, ArgType::kFlag, true, {}}; }
constexpr ArgSpec u64(std::string_view k) { return {k, ArgType::kU64, false, {}}; }
constexpr ArgSpec opt_u64(std::string_view k) { return {k, ArgType::kU64, true, {}}; }
constexpr ArgSpec engine(std::string_view k) { return {k, ArgType::kEngine, false, {}}; }
constexpr ArgSpec json(std::string_view k) { return {k, ArgType::kJson, false, {}}; }
constexpr ArgSpec opt_json(std::string_view k) { return {k, ArgType::kJson, true, {}}; }
constexpr ArgSpec record(std::string_view k, std::string_view r) { return {k, ArgType::kRecord, false, r}; }
constexpr ArgSpec opt_record(std::string_view k, std::string_view r) {
  return {k, ArgType::kRecord, true, r};
}
// Older front ends send no mode; "quick" is the only one there is.
constexpr ArgSpec quick_mode(std::string_view k) { return {k, ArgType::kQuickMode, true, {}}; }

constexpr auto S = CommandKind::kSync;
constexpr auto A = CommandKind::kAsync;
constexpr bool kWindow = true;

const std::vector<CommandSpec>& table() {
  using enum Owner;
  static const std::vector<CommandSpec> commands = {
      // App shell: tray, window, notifications, clipboard, start at login.
      {"autostart_status", S, kApp, false, {}},
      {"notification_permission", A, kApp, false, {flag("request")}},
      {"notification_send", A, kApp, false, {text("title"), text("body"), json("push")}},
      {"notification_open_settings", S, kApp, false, {}},
      {"desktop_status", S, kApp, false, {}},
      {"shell_sync", S, kApp, false, {record("state", "TraySnapshot")}},
      {"shell_window_action", S, kApp, kWindow, {text("action")}},
      {"clipboard_write_text", S, kApp, false, {text("text")}},

      // Operator service client and account.
      {"account_request", A, kOperator, false, {text("action"), opt_json("payload")}},
      {"account_gateway", A, kOperator, false, {}},
      {"account_forget", A, kOperator, false, {}},
      {"account_open_policy", A, kOperator, false, {text("kind")}},
      {"account_open_https", A, kOperator, false, {text("target")}},
      {"support_upload", A, kOperator, false, {text("name"), text("data"), text("nonce"), opt_text("batch")}},
      {"support_choose_files", A, kOperator, false, {text("kind")}},
      {"support_preview", A, kOperator, false, {text("id")}},
      {"support_download", A, kOperator, false, {text("id"), text("name")}},
      {"support_overlay_level", A, kOperator, kWindow, {}},

      // Lines, subscriptions, rules and latency.
      {"connection_policy_cached", A, kLines, false, {}},
      {"connection_rules_state", S, kLines, false, {opt_text("nodeId")}},
      {"connection_rules_validate", A, kLines, false,
       {text("source"), opt_text("nodeId"), record("settings", "Settings")}},
      {"connection_rules_select", S, kLines, false, {text("source"), opt_text("nodeId")}},
      {"subscriptions_list", A, kLines, false, {}},
      {"subscription_save", A, kLines, false,
       {opt_text("id"), text("name"), opt_text("url"), record("nodes", "Nodes"),
        opt_record("airportRules", "AirportRules"), opt_text("usage")}},
      {"account_routes_clear", A, kLines, false, {}},
      {"nodes_list", A, kLines, false, {}},
      {"node_current", A, kLines, false, {}},
      {"node_auto_latency", A, kLines, false, {}},
      {"node_connect", A, kLines, false,
       {text("id"), opt_text("mode"), opt_flag("systemProxy"), opt_flag("tun"),
        opt_flag("refreshOnly"), opt_flag("applySettings")}},
      {"node_prepare", A, kLines, false, {text("id")}},
      {"node_initialize", A, kLines, false, {text("id")}},
      {"connection_set", A, kLines, false, {flag("systemProxy"), flag("tun")}},
      {"connection_mode_set", A, kLines, false, {text("mode"), flag("enabled")}},
      {"node_latency", A, kLines, false, {text("id")}},
      {"latency_batch_begin", A, kLines, false, {quick_mode("mode"), opt_flag("force")}},
      {"latency_batch_node", A, kLines, false, {u64("batchId"), text("id")}},
      {"latency_cancel", S, kLines, false, {}},

      // Proxy kernel engine and background service link.
      {"core_check", A, kEngine, false, {engine("engine"), text("config")}},
      {"core_start", A, kEngine, false, {engine("engine"), text("config")}},
      {"core_stop", A, kEngine, false, {}},
      {"core_config_load", A, kEngine, false, {engine("engine")}},
      {"core_config_save", A, kEngine, false, {engine("engine"), text("config")}},
      {"core_logs", A, kEngine, false, {engine("engine")}},
      {"core_runtime", A, kEngine, false, {}},
      {"tun_check", A, kEngine, false, {text("id")}},
      {"tun_service_status", A, kEngine, false, {}},
      {"startup_service_status", A, kEngine, false, {}},
      {"startup_prepare_service", A, kEngine, false, {flag("required")}},
      {"tun_service_action", A, kEngine, false, {text("action")}},
      {"connection_stats", A, kEngine, false, {}},
      {"connection_close", A, kEngine, false, {text("session"), text("id")}},
      {"client_connection_event", S, kEngine, false,
       {text("mode"), text("event"), opt_u64("elapsedMs"), u64("timestampMs")}},
      {"core_versions", S, kEngine, false, {}},
      {"protocol_engines", S, kEngine, false, {}},

      // System proxy and network environment.
      {"system_proxy_status", A, kNetwork, false, {}},
      {"system_proxy_set", A, kNetwork, false, {text("service"), flag("enabled")}},
      {"system_proxy_release", A, kNetwork, false, {}},
      {"system_proxy_services", S, kNetwork, false, {}},
      {"connection_state", A, kNetwork, false, {}},
      {"advanced_lan_info", A, kNetwork, false, {}},
      {"advanced_ipv6_check", A, kNetwork, false, {}},
      {"advanced_ipv6_device", S, kNetwork, false, {}},

      // Advanced settings and maintenance.
      {"maintenance_status", S, kSettings, false, {}},
      {"maintenance_proxy_state", S, kSettings, false, {}},
      {"maintenance_proxy_toggle", S, kSettings, false, {flag("enabled")}},
      {"maintenance_set", S, kSettings, false, {text("key"), flag("enabled")}},
      {"maintenance_proxy_save", S, kSettings, false,
       {flag("enabled"), text("url"), text("username"), text("password")}},
      {"maintenance_proxy_entries", S, kSettings, false, {}},
      {"maintenance_proxy_entry_save", S, kSettings, false,
       {opt_text("id"), text("name"), text("url"), text("username"), text("password")}},
      {"maintenance_proxy_entry_remove", S, kSettings, false, {text("id")}},
      {"maintenance_proxy_entry_select", S, kSettings, false, {text("id")}},
      {"maintenance_proxy_select", S, kSettings, false, {flag("enabled")}},
      {"maintenance_proxy_ping", A, kSettings, false, {text("id")}},
      {"maintenance_proxy_sync", A, kSettings, false, {}},
      {"maintenance_run", A, kSettings, false, {text("action")}},
      // Waits for AdvancedGate, which a save holds across two kernel tests: never on the UI thread.
      {"advanced_load", A, kSettings, false, {}},
      {"advanced_save", A, kSettings, false, {record("settings", "Settings")}},
      {"advanced_select_route_mode", A, kSettings, false, {text("mode")}},
      {"advanced_memory", A, kSettings, false, {}},

      // Client updates.
      {"update_check", A, kUpdates, false, {}},
      {"update_open_download", A, kUpdates, false, {text("version")}},
      {"update_download", A, kUpdates, false, {opt_text("version")}},
      {"update_cancel", A, kUpdates, false, {}},
      {"update_install", A, kUpdates, false, {opt_text("version")}},
  };
  return commands;
}

constexpr std::size_t kLongestName = 64;

// Indexes of the table's entries by name length, so a lookup compares only same-length names.
struct ByLength {
  std::array<std::vector<std::size_t>, kLongestName + 1> buckets;
  ByLength() {
    const auto& t = table();
    for (std::size_t i = 0; i < t.size(); ++i) buckets.at(t[i].name.size()).push_back(i);
  }
};

}  // namespace

std::span<const CommandSpec> command_table() { return table(); }

const CommandSpec* find_command(std::string_view name) {
  static const ByLength index;
  if (name.size() > kLongestName) return nullptr;
  const auto& t = table();
  for (std::size_t i : index.buckets[name.size()]) {
    if (std::memcmp(t[i].name.data(), name.data(), name.size()) == 0) return &t[i];
  }
  return nullptr;
}

std::string_view owner_name(Owner owner) {
  switch (owner) {
    case Owner::kApp: return "app";
    case Owner::kOperator: return "operator";
    case Owner::kLines: return "lines";
    case Owner::kEngine: return "engine";
    case Owner::kNetwork: return "network";
    case Owner::kSettings: return "settings";
    case Owner::kUpdates: return "updates";
  }
  return "?";
}

std::string describe(const ArgSpec& arg) {
  std::string out = arg.optional ? "optional " : "";
  switch (arg.type) {
    case ArgType::kText: out += "text"; break;
    case ArgType::kFlag: out += "flag"; break;
    case ArgType::kU64: out += "u64"; break;
    case ArgType::kEngine: out += "engine"; break;
    case ArgType::kJson: out += "json"; break;
    case ArgType::kRecord: out += "record:" + std::string(arg.record); break;
    case ArgType::kQuickMode: out += "mode:quick"; break;
  }
  return out;
}

}  // namespace app
