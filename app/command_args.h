#pragma once
// Reading a command's arguments by key, and the arguments as the body sees them.
#include <any>
#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include <nlohmann/json.hpp>

#include "app/command_table.h"
#include "base/result.h"

namespace app {

// What the front end sent: a JSON value (always an object from our front end) or raw bytes.
using ArgumentBody = std::variant<nlohmann::json, std::vector<std::uint8_t>>;

// Reads one record argument: answers the record (as the body will cast it) or the JSON reader's
// reason ("missing field `x`", "invalid type: ...").
using RecordReader = std::function<base::Result<std::any>(const nlohmann::json&)>;

// Record readers by record name. Until a subsystem registers its own, a record is checked only
// for its outer shape (an object or an array for a record, an array of those for "Nodes") and
// kept as JSON.
class RecordReaders {
 public:
  RecordReaders();
  void set(std::string_view record, RecordReader reader);
  const RecordReader& get(std::string_view record) const;

 private:
  std::map<std::string, RecordReader, std::less<>> readers_;
};

using ArgValue = std::variant<std::monostate, std::string, bool, std::uint64_t, nlohmann::json, std::any>;

// The arguments of one invocation, read and checked, in the table's order.
class CommandCall {
 public:
  CommandCall(const CommandSpec& spec, std::vector<ArgValue> values, std::string window)
      : spec_(&spec), values_(std::move(values)), window_(std::move(window)) {}

  const CommandSpec& spec() const { return *spec_; }
  std::string_view name() const { return spec_->name; }
  // The label of the window whose page made the call.
  const std::string& window() const { return window_; }

  // The value of the row's index-th argument (std::monostate for an optional one not given).
  const ArgValue& value_at(std::size_t index) const { return values_.at(index); }

  // By key, for code that walks a row's arguments; bodies read them through Args (command_registry.h).
  const std::string& text(std::string_view key) const;
  std::optional<std::string> optional_text(std::string_view key) const;
  bool flag(std::string_view key) const;
  std::optional<bool> optional_flag(std::string_view key) const;
  std::uint64_t u64(std::string_view key) const;
  std::optional<std::uint64_t> optional_u64(std::string_view key) const;
  // The engine name as sent ("pelk", "mihomo" or "sing-box"; all mean the one kernel).
  const std::string& engine(std::string_view key) const;
  const nlohmann::json& json(std::string_view key) const;
  std::optional<nlohmann::json> optional_json(std::string_view key) const;
  // The record as its reader produced it; nullptr when an optional record was not given.
  template <class T>
  const T* record(std::string_view key) const {
    const auto& v = value(key);
    if (std::holds_alternative<std::monostate>(v)) return nullptr;
    return std::any_cast<T>(&std::get<std::any>(v));
  }

 private:
  const ArgValue& value(std::string_view key) const;

  const CommandSpec* spec_;
  std::vector<ArgValue> values_;
  std::string window_;
};

// Reads every argument of `spec` in the table's order; the first failure answers
// "invalid args `{key}` for command `{name}`: {reason}" and later ones are not read.
base::Result<CommandCall> read_arguments(const CommandSpec& spec, const ArgumentBody& body,
                                         std::string window, const RecordReaders& records);

}  // namespace app
