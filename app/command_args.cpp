#include "app/command_args.h"

#include <stdexcept>

#include <fmt/format.h>

#include "base/json.h"

namespace app {

namespace json = base::json;

namespace {

base::Result<std::any> read_struct_shape(const nlohmann::json& v, const std::string& what) {
  if (!v.is_object() && !v.is_array()) return base::fail(json::invalid_type(v, what));
  return std::any(v);
}

base::Result<std::any> read_node_list_shape(const nlohmann::json& v) {
  if (!v.is_array()) return base::fail(json::invalid_type(v, "a sequence"));
  for (const auto& node : v) {
    if (!node.is_object() && !node.is_array()) {
      return base::fail(json::invalid_type(node, "struct Node"));
    }
  }
  return std::any(v);
}

base::Result<ArgValue> convert(const ArgSpec& arg, const nlohmann::json& v, const RecordReaders& records) {
  switch (arg.type) {
    case ArgType::kText: return ArgValue(TRY(json::read<std::string>(v)));
    case ArgType::kFlag: return ArgValue(TRY(json::read<bool>(v)));
    case ArgType::kU64: return ArgValue(TRY(json::read<std::uint64_t>(v)));
    case ArgType::kJson: return ArgValue(v);
    case ArgType::kEngine: {
      static const std::vector<std::string_view> kEngines = {"pelk", "mihomo", "sing-box"};
      if (!v.is_string()) return base::fail(json::invalid_type(v, "enum Engine"));
      auto name = v.get<std::string>();
      for (auto e : kEngines) {
        if (name == e) return ArgValue(std::move(name));
      }
      return base::fail(json::unknown_variant(name, kEngines));
    }
    case ArgType::kQuickMode: {
      if (!v.is_string()) return base::fail(json::invalid_type(v, "enum LatencyMode"));
      auto name = v.get<std::string>();
      if (name != "quick") return base::fail(json::unknown_variant(name, {"quick"}));
      return ArgValue(std::move(name));
    }
    case ArgType::kRecord: return ArgValue(TRY(records.get(arg.record)(v)));
  }
  return base::fail("unknown argument type");
}

}  // namespace

RecordReaders::RecordReaders() {
  for (std::string_view name : {"TraySnapshot", "Settings", "AirportRules"}) {
    set(name, [what = "struct " + std::string(name)](const nlohmann::json& v) {
      return read_struct_shape(v, what);
    });
  }
  set("Nodes", read_node_list_shape);
}

void RecordReaders::set(std::string_view record, RecordReader reader) {
  readers_.insert_or_assign(std::string(record), std::move(reader));
}

const RecordReader& RecordReaders::get(std::string_view record) const {
  auto it = readers_.find(record);
  if (it == readers_.end()) throw std::logic_error(fmt::format("no reader for record {}", record));
  return it->second;
}

base::Result<CommandCall> read_arguments(const CommandSpec& spec, const ArgumentBody& body,
                                         std::string window, const RecordReaders& records) {
  std::vector<ArgValue> values;
  values.reserve(spec.args.size());
  for (const auto& arg : spec.args) {
    auto reject = [&](std::string_view reason) {
      return base::fail(json::invalid_args(arg.key, spec.name, reason));
    };
    if (std::holds_alternative<std::vector<std::uint8_t>>(body)) {
      return reject(fmt::format(
          "command {} expected a value for key {} but the IPC call used a bytes payload", spec.name,
          arg.key));
    }
    const auto& object = std::get<nlohmann::json>(body);
    const nlohmann::json* v = nullptr;
    if (object.is_object()) {
      auto it = object.find(arg.key);
      if (it != object.end()) v = &*it;
    }
    if (v == nullptr) {
      if (!arg.optional) return reject(fmt::format("command {} missing required key {}", spec.name, arg.key));
      values.emplace_back(std::monostate{});
      continue;
    }
    if (arg.optional && v->is_null()) {
      values.emplace_back(std::monostate{});
      continue;
    }
    auto converted = convert(arg, *v, records);
    if (!converted) return reject(converted.error().text);
    values.push_back(std::move(*converted));
  }
  return CommandCall(spec, std::move(values), std::move(window));
}

// ---- CommandCall ----

const ArgValue& CommandCall::value(std::string_view key) const {
  for (std::size_t i = 0; i < spec_->args.size(); ++i) {
    if (spec_->args[i].key == key) return values_.at(i);
  }
  throw std::logic_error(fmt::format("command {} has no argument {}", spec_->name, key));
}

namespace {
template <class T>
const T& required(const ArgValue& v, std::string_view key) {
  if (const T* p = std::get_if<T>(&v)) return *p;
  throw std::logic_error(fmt::format("argument {} read as the wrong type", key));
}
template <class T>
std::optional<T> optional(const ArgValue& v, std::string_view key) {
  if (std::holds_alternative<std::monostate>(v)) return std::nullopt;
  return required<T>(v, key);
}
}  // namespace

const std::string& CommandCall::text(std::string_view key) const { return required<std::string>(value(key), key); }
std::optional<std::string> CommandCall::optional_text(std::string_view key) const {
  return optional<std::string>(value(key), key);
}
bool CommandCall::flag(std::string_view key) const { return required<bool>(value(key), key); }
std::optional<bool> CommandCall::optional_flag(std::string_view key) const { return optional<bool>(value(key), key); }
std::uint64_t CommandCall::u64(std::string_view key) const { return required<std::uint64_t>(value(key), key); }
std::optional<std::uint64_t> CommandCall::optional_u64(std::string_view key) const {
  return optional<std::uint64_t>(value(key), key);
}
const std::string& CommandCall::engine(std::string_view key) const { return required<std::string>(value(key), key); }
const nlohmann::json& CommandCall::json(std::string_view key) const {
  return required<nlohmann::json>(value(key), key);
}
std::optional<nlohmann::json> CommandCall::optional_json(std::string_view key) const {
  return optional<nlohmann::json>(value(key), key);
}

}  // namespace app
