#include "app/command_table.h"

#include <array>
#include <cstring>
#include <utility>
#include <vector>

namespace app {

namespace {

constexpr std::size_t kLongestName = 64;

// Indexes of the table's entries by name length, so a lookup compares only same-length names.
struct ByLength {
  std::array<std::vector<std::size_t>, kLongestName + 1> buckets;
  ByLength() {
    const auto& t = rows::kTable;
    for (std::size_t i = 0; i < t.size(); ++i) buckets.at(t[i].name.size()).push_back(i);
  }
};

}  // namespace

std::span<const CommandSpec> command_table() { return rows::kTable; }

const RecordInfo& record_info(std::size_t record) {
  static const auto kInfo = []<std::size_t... I>(std::index_sequence<I...>) {
    return std::array<RecordInfo, kNoRecord>{
        RecordInfo{Record<RecordAt<I>>::name, Record<RecordAt<I>>::list, &typeid(RecordAt<I>)}...};
  }(std::make_index_sequence<kNoRecord>{});
  return kInfo.at(record);
}

const CommandSpec* find_command(std::string_view name) {
  static const ByLength index;
  if (name.size() > kLongestName) return nullptr;
  const auto& t = rows::kTable;
  for (std::size_t i : index.buckets[name.size()]) {
    if (std::memcmp(t[i].name.data(), name.data(), name.size()) == 0) return &t[i];
  }
  return nullptr;
}

std::string_view registrar_file(Registrar registrar) {
  switch (registrar) {
    case Registrar::kApplication: return "app/app.cpp";
    case Registrar::kShell: return "app/commands_shell.cpp";
    case Registrar::kAccount: return "app/commands_account.cpp";
    case Registrar::kSupport: return "app/commands_support.cpp";
    case Registrar::kLines: return "app/commands_lines.cpp";
    case Registrar::kRules: return "app/commands_rules.cpp";
    case Registrar::kLatency: return "app/commands_latency.cpp";
    case Registrar::kConnect: return "app/commands_connect.cpp";
    case Registrar::kEngine: return "app/commands_engine.cpp";
    case Registrar::kEngineRun: return "app/commands_engine_run.cpp";
    case Registrar::kHosted: return "app/commands_hosted.cpp";
    case Registrar::kService: return "app/commands_service.cpp";
    case Registrar::kNetwork: return "app/commands_network.cpp";
    case Registrar::kDiagnostics: return "app/commands_diagnostics.cpp";
    case Registrar::kSettings: return "app/commands_settings.cpp";
    case Registrar::kMaintenance: return "app/commands_maintenance.cpp";
    case Registrar::kUpdates: return "app/commands_updates.cpp";
  }
  return "";
}

std::string describe(const ArgSpec& arg) {
  std::string out = arg.optional ? "optional " : "";
  switch (arg.type) {
    case ArgType::kText: out += "text"; break;
    case ArgType::kFlag: out += "flag"; break;
    case ArgType::kU64: out += "u64"; break;
    case ArgType::kEngine: out += "engine"; break;
    case ArgType::kJson: out += "json"; break;
    case ArgType::kRecord: out += "record:" + std::string(record_info(arg.record).name); break;
    case ArgType::kQuickMode: out += "mode:quick"; break;
  }
  return out;
}

}  // namespace app
