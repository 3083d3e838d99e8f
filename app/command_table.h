#pragma once
// The fixed table of the commands the front end may invoke: name, whether the body runs at once
// on the UI thread or as a task, the file that registers the body, whether the shell passes the
// calling window, and the arguments in the order they are read.
//
// The table is the one map from a command to its body: the registrar column names the file
// (registrar_file), and that file registers the body through CommandRegistry, which refuses at
// compile time a command the table gives to another file, of the other kind, or an argument the
// row does not declare, a record read as another type included. The front end's command names
// and argument types are generated from it (command_types.h).
#include <array>
#include <cstddef>
#include <initializer_list>
#include <span>
#include <stdexcept>
#include <string>
#include <string_view>
#include <tuple>
#include <type_traits>
#include <typeinfo>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "app/tray_sync.h"
#include "base/result.h"
#include "lines/records.h"
#include "settings/advanced_settings.h"

namespace app {

// The records an argument may carry. A row names one by the C++ type its body reads
// (rows::record<settings::Settings>("settings")), so that the body's read is checked against the
// row when it is compiled. Record<T> gives the record's name, in texts and the page's types, and
// its one reader, which makes it from the page's JSON with the JSON reader's texts. A type
// without a Record cannot be a row's record.
template <class T>
struct Record;

template <>
struct Record<TraySnapshot> {
  static constexpr std::string_view name = "TraySnapshot";
  static constexpr bool list = false;
  static base::Result<TraySnapshot> read(const nlohmann::json& value) { return read_tray_snapshot(value); }
};

template <>
struct Record<settings::Settings> {
  static constexpr std::string_view name = "Settings";
  static constexpr bool list = false;
  static base::Result<settings::Settings> read(const nlohmann::json& value) { return settings::read_settings(value); }
};

template <>
struct Record<lines::AirportRules> {
  static constexpr std::string_view name = "AirportRules";
  static constexpr bool list = false;
  static base::Result<lines::AirportRules> read(const nlohmann::json& value) { return lines::read_airport_rules(value); }
};

template <>
struct Record<std::vector<lines::Node>> {
  static constexpr std::string_view name = "Nodes";
  static constexpr bool list = true;
  static base::Result<std::vector<lines::Node>> read(const nlohmann::json& value) { return lines::read_nodes(value); }
};

// Every record type of the table; a row holds its record as the type's place here.
using RecordTypes = std::tuple<TraySnapshot, settings::Settings, lines::AirportRules, std::vector<lines::Node>>;

inline constexpr std::size_t kNoRecord = std::tuple_size_v<RecordTypes>;

template <std::size_t I>
using RecordAt = std::tuple_element_t<I, RecordTypes>;

// The place of T in RecordTypes; a type that is not there does not compile.
template <class T>
consteval std::size_t record_index() {
  constexpr std::size_t found = []<std::size_t... I>(std::index_sequence<I...>) {
    std::size_t at = kNoRecord;
    ((std::is_same_v<T, RecordAt<I>> ? (at = I) : 0), ...);
    return at;
  }(std::make_index_sequence<kNoRecord>{});
  static_assert(found != kNoRecord, "the type is not one of the command table's records (RecordTypes)");
  return found;
}

// A record as code that walks the table sees it.
struct RecordInfo {
  std::string_view name;
  bool list;  // a list of objects ("Nodes") rather than one object
  const std::type_info* type;
};
const RecordInfo& record_info(std::size_t record);

enum class CommandKind { kSync, kAsync };

// The file that registers a command's body.
enum class Registrar {
  kApplication,  // app/app.cpp
  kShell,        // app/commands_shell.cpp
  kAccount,      // app/commands_account.cpp
  kSupport,      // app/commands_support.cpp
  kLines,        // app/commands_lines.cpp
  kRules,        // app/commands_rules.cpp
  kLatency,      // app/commands_latency.cpp
  kConnect,      // app/commands_connect.cpp
  kEngine,       // app/commands_engine.cpp
  kEngineRun,    // app/commands_engine_run.cpp
  kHosted,       // app/commands_hosted.cpp
  kService,      // app/commands_service.cpp
  kNetwork,      // app/commands_network.cpp
  kDiagnostics,  // app/commands_diagnostics.cpp
  kSettings,     // app/commands_settings.cpp
  kMaintenance,  // app/commands_maintenance.cpp
  kUpdates,      // app/commands_updates.cpp
};

enum class ArgType {
  kText,       // a JSON string
  kFlag,       // true or false
  kU64,        // an unsigned 64-bit integer
  kEngine,     // "pelk", "mihomo" or "sing-box"
  kJson,       // any JSON value (null included when required)
  kRecord,     // a record of the type ArgSpec::record names
  kQuickMode,  // the text "quick"
};

struct ArgSpec {
  std::string_view key;
  ArgType type = ArgType::kText;
  bool optional = false;
  std::size_t record = kNoRecord;  // for kRecord: the record's place in RecordTypes
};

// A row's arguments, held in place so that the table is a compile-time constant.
class ArgList {
 public:
  static constexpr std::size_t kCapacity = 6;
  constexpr ArgList() = default;
  constexpr ArgList(std::initializer_list<ArgSpec> args) {
    if (args.size() > kCapacity) throw std::length_error("a command has more arguments than ArgList holds");
    for (const ArgSpec& arg : args) items_[size_++] = arg;
  }
  constexpr std::size_t size() const { return size_; }
  constexpr bool empty() const { return size_ == 0; }
  constexpr const ArgSpec* begin() const { return items_.data(); }
  constexpr const ArgSpec* end() const { return items_.data() + size_; }
  constexpr const ArgSpec& operator[](std::size_t i) const { return items_[i]; }

 private:
  std::array<ArgSpec, kCapacity> items_{};
  std::size_t size_ = 0;
};

struct CommandSpec {
  std::string_view name;
  CommandKind kind;
  Registrar registrar;
  bool takes_window;  // the shell supplies the calling window's label
  ArgList args;
};

namespace rows {

constexpr ArgSpec text(std::string_view k) { return {k, ArgType::kText, false}; }
constexpr ArgSpec opt_text(std::string_view k) { return {k, ArgType::kText, true}; }
constexpr ArgSpec flag(std::string_view k) { return {k, ArgType::kFlag, false}; }
constexpr ArgSpec opt_flag(std::string_view k) { return {k, ArgType::kFlag, true}; }
constexpr ArgSpec u64(std::string_view k) { return {k, ArgType::kU64, false}; }
constexpr ArgSpec opt_u64(std::string_view k) { return {k, ArgType::kU64, true}; }
constexpr ArgSpec engine(std::string_view k) { return {k, ArgType::kEngine, false}; }
constexpr ArgSpec json(std::string_view k) { return {k, ArgType::kJson, false}; }
constexpr ArgSpec opt_json(std::string_view k) { return {k, ArgType::kJson, true}; }
template <class T>
constexpr ArgSpec record(std::string_view k) { return {k, ArgType::kRecord, false, record_index<T>()}; }
template <class T>
constexpr ArgSpec opt_record(std::string_view k) { return {k, ArgType::kRecord, true, record_index<T>()}; }
// Older front ends send no mode; "quick" is the only one there is.
constexpr ArgSpec quick_mode(std::string_view k) { return {k, ArgType::kQuickMode, true}; }

inline constexpr auto S = CommandKind::kSync;
inline constexpr auto A = CommandKind::kAsync;
inline constexpr bool kWindow = true;
using enum Registrar;

inline constexpr auto kTable = std::to_array<CommandSpec>({
      // App shell: tray, window, notifications, clipboard, start at login.
      {"autostart_status", S, kShell, false, {}},
      {"notification_permission", A, kShell, false, {flag("request")}},
      {"notification_send", A, kShell, false, {text("title"), text("body"), json("push")}},
      {"notification_open_settings", S, kShell, false, {}},
      {"desktop_status", S, kShell, false, {}},
      {"shell_sync", S, kShell, false, {record<TraySnapshot>("state")}},
      {"shell_window_action", S, kShell, kWindow, {text("action")}},
      {"clipboard_write_text", S, kShell, false, {text("text")}},

      // Operator service client and account.
      {"account_request", A, kAccount, false, {text("action"), opt_json("payload")}},
      {"account_gateway", A, kAccount, false, {}},
      {"account_forget", A, kAccount, false, {}},
      {"account_open_policy", A, kAccount, false, {text("kind")}},
      {"account_open_https", A, kAccount, false, {text("target")}},
      {"support_upload", A, kSupport, false, {text("name"), text("data"), text("nonce"), opt_text("batch")}},
      {"support_choose_files", A, kSupport, false, {text("kind")}},
      {"support_preview", A, kSupport, false, {text("id")}},
      {"support_download", A, kSupport, false, {text("id"), text("name")}},
      {"support_overlay_level", A, kSupport, kWindow, {}},

      // Lines, subscriptions, rules and latency.
      {"connection_policy_cached", A, kAccount, false, {}},
      {"connection_rules_state", S, kRules, false, {opt_text("nodeId")}},
      {"connection_rules_validate", A, kRules, false,
       {text("source"), opt_text("nodeId"), record<settings::Settings>("settings")}},
      {"connection_rules_select", S, kRules, false, {text("source"), opt_text("nodeId")}},
      {"subscriptions_list", A, kLatency, false, {}},
      {"subscription_save", A, kLatency, false,
       {opt_text("id"), text("name"), opt_text("url"), record<std::vector<lines::Node>>("nodes"),
        opt_record<lines::AirportRules>("airportRules"), opt_text("usage")}},
      {"account_routes_clear", A, kConnect, false, {}},
      {"nodes_list", A, kLines, false, {}},
      {"node_current", A, kConnect, false, {}},
      {"node_auto_latency", A, kLatency, false, {}},
      {"node_connect", A, kConnect, false,
       {text("id"), opt_text("mode"), opt_flag("systemProxy"), opt_flag("tun"),
        opt_flag("refreshOnly"), opt_flag("applySettings")}},
      {"node_prepare", A, kConnect, false, {text("id")}},
      {"node_initialize", A, kConnect, false, {text("id")}},
      {"connection_set", A, kConnect, false, {flag("systemProxy"), flag("tun")}},
      {"connection_mode_set", A, kConnect, false, {text("mode"), flag("enabled")}},
      {"node_latency", A, kLatency, false, {text("id")}},
      {"latency_batch_begin", A, kLatency, false, {quick_mode("mode"), opt_flag("force")}},
      {"latency_batch_node", A, kLatency, false, {u64("batchId"), text("id")}},
      {"latency_cancel", S, kLatency, false, {}},

      // Proxy kernel engine and background service link.
      {"core_check", A, kEngine, false, {engine("engine"), text("config")}},
      {"core_start", A, kEngineRun, false, {engine("engine"), text("config")}},
      {"core_stop", A, kEngineRun, false, {}},
      {"core_config_load", A, kEngine, false, {engine("engine")}},
      {"core_config_save", A, kEngine, false, {engine("engine"), text("config")}},
      {"core_logs", A, kHosted, false, {engine("engine")}},
      {"core_runtime", A, kEngine, false, {}},
      {"tun_check", A, kHosted, false, {text("id")}},
      {"tun_service_status", A, kService, false, {}},
      {"startup_service_status", A, kService, false, {}},
      {"startup_prepare_service", A, kHosted, false, {flag("required")}},
      {"tun_service_action", A, kHosted, false, {text("action")}},
      {"connection_stats", A, kConnect, false, {}},
      {"connection_close", A, kConnect, false, {text("session"), text("id")}},
      {"client_connection_event", S, kApplication, false,
       {text("mode"), text("event"), opt_u64("elapsedMs"), u64("timestampMs")}},
      {"core_versions", S, kEngine, false, {}},
      {"protocol_engines", S, kLines, false, {}},

      // System proxy and network environment.
      {"system_proxy_status", A, kNetwork, false, {}},
      {"system_proxy_set", A, kNetwork, false, {text("service"), flag("enabled")}},
      {"system_proxy_release", A, kNetwork, false, {}},
      {"system_proxy_services", S, kNetwork, false, {}},
      {"connection_state", A, kConnect, false, {}},
      {"advanced_lan_info", A, kDiagnostics, false, {}},
      {"advanced_ipv6_check", A, kDiagnostics, false, {}},
      {"advanced_ipv6_device", S, kDiagnostics, false, {}},

      // Advanced settings and maintenance.
      {"maintenance_status", S, kMaintenance, false, {}},
      {"maintenance_proxy_state", S, kMaintenance, false, {}},
      {"maintenance_proxy_toggle", S, kMaintenance, false, {flag("enabled")}},
      {"maintenance_set", S, kMaintenance, false, {text("key"), flag("enabled")}},
      {"maintenance_proxy_save", S, kMaintenance, false,
       {flag("enabled"), text("url"), text("username"), text("password")}},
      {"maintenance_proxy_entries", S, kMaintenance, false, {}},
      {"maintenance_proxy_entry_save", S, kMaintenance, false,
       {opt_text("id"), text("name"), text("url"), text("username"), text("password")}},
      {"maintenance_proxy_entry_remove", S, kMaintenance, false, {text("id")}},
      {"maintenance_proxy_entry_select", S, kMaintenance, false, {text("id")}},
      {"maintenance_proxy_select", S, kMaintenance, false, {flag("enabled")}},
      {"maintenance_proxy_ping", A, kMaintenance, false, {text("id")}},
      {"maintenance_proxy_sync", A, kMaintenance, false, {}},
      {"maintenance_run", A, kMaintenance, false, {text("action")}},
      // Waits for AdvancedGate, which a save holds across two kernel tests: never on the UI thread.
      {"advanced_load", A, kSettings, false, {}},
      {"advanced_save", A, kSettings, false, {record<settings::Settings>("settings")}},
      {"advanced_select_route_mode", A, kSettings, false, {text("mode")}},
      {"advanced_memory", A, kSettings, false, {}},

      // Client updates: the release check, the download and its cancel, the installation and the
      // manual download.
      {"update_check", A, kUpdates, false, {}},
      {"update_open_download", A, kUpdates, false, {text("version")}},
      {"update_download", A, kUpdates, false, {opt_text("version")}},
      {"update_cancel", A, kUpdates, false, {}},
      {"update_install", A, kUpdates, false, {opt_text("version")}},
});

}  // namespace rows

// All commands, in the table's order.
std::span<const CommandSpec> command_table();

// Exact byte match of the name; nullptr for a name the table does not have.
const CommandSpec* find_command(std::string_view name);

// The file that registers the bodies of `registrar`'s rows.
std::string_view registrar_file(Registrar registrar);
// "text", "optional flag", "record:Settings", "optional mode:quick", ...
std::string describe(const ArgSpec& arg);

}  // namespace app
