#include "app/command_args.h"

#include <stdexcept>

#include <fmt/format.h>

#include "base/json.h"

namespace app {

namespace json = base::json;

namespace {

base::Result<ArgValue> convert(const ArgSpec& arg, const nlohmann::json& v, RecordReader read) {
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
    case ArgType::kRecord: return ArgValue(TRY(read(v)));
  }
  return base::fail("unknown argument type");
}

// A record's reader is the program's, not the page's: without one, or with one that makes another
// type than the row names, no input could be read, and the command says so instead of handing its
// body a record it cannot use.
std::string no_reader_text(const CommandSpec& spec, const ArgSpec& arg) {
  return fmt::format("internal error: command `{}` has no reader for its record {} (argument `{}`)", spec.name,
                     record_info(arg.record).name, arg.key);
}

std::string wrong_record_text(const CommandSpec& spec, const ArgSpec& arg) {
  return fmt::format("internal error: command `{}` read its record {} (argument `{}`) as another type", spec.name,
                     record_info(arg.record).name, arg.key);
}

}  // namespace

base::Result<CommandCall> read_arguments(const CommandSpec& spec, const ArgumentBody& body,
                                         std::string window, const RowReaders& readers) {
  for (std::size_t i = 0; i < spec.args.size(); ++i) {
    if (spec.args[i].type == ArgType::kRecord && readers[i] == nullptr) {
      return base::fail(no_reader_text(spec, spec.args[i]));
    }
  }
  std::vector<ArgValue> values;
  values.reserve(spec.args.size());
  for (std::size_t i = 0; i < spec.args.size(); ++i) {
    const ArgSpec& arg = spec.args[i];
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
    auto converted = convert(arg, *v, readers[i]);
    if (!converted) return reject(converted.error().text);
    if (arg.type == ArgType::kRecord && std::get<std::any>(*converted).type() != *record_info(arg.record).type) {
      return base::fail(wrong_record_text(spec, arg));
    }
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
