#pragma once
// Reading a command's arguments by key, and the arguments as the body sees them.
#include <any>
#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include <nlohmann/json.hpp>

#include "app/command_table.h"
#include "base/result.h"

namespace app {

// What the front end sent: a JSON value (always an object from our front end) or raw bytes.
using ArgumentBody = std::variant<nlohmann::json, std::vector<std::uint8_t>>;

// Makes one record argument from the page's JSON: answers the record, held as the C++ type its
// row names, or the reader's reason ("missing field `x`", "invalid type: ...").
using RecordReader = base::Result<std::any> (*)(const nlohmann::json&);

// A row's readers by argument place; null where the argument is not a record.
using RowReaders = std::array<RecordReader, ArgList::kCapacity>;

template <class T>
base::Result<std::any> read_record(const nlohmann::json& value) {
  return std::any(TRY(Record<T>::read(value)));
}

// The readers of the table's row `Row`: for each record argument, the reader of the type the row
// names. Made where the row's body is registered, the one place that links the record's subsystem.
template <std::size_t Row>
consteval RowReaders row_readers() {
  RowReaders readers{};
  [&]<std::size_t... I>(std::index_sequence<I...>) {
    ((readers[I] = [] {
       constexpr ArgSpec arg = rows::kTable[Row].args[I];
       if constexpr (arg.type == ArgType::kRecord) {
         return RecordReader{&read_record<RecordAt<arg.record>>};
       } else {
         return RecordReader{nullptr};
       }
     }()),
     ...);
  }(std::make_index_sequence<ArgList::kCapacity>{});
  return readers;
}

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
  // The record as its reader made it; nullptr when an optional record was not given or it is no T.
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

// Reads every argument of `spec` in the table's order with the row's record readers; the first
// failure answers "invalid args `{key}` for command `{name}`: {reason}" and later ones are not
// read. A record argument without a reader, or whose reader makes another type than the row
// names, fails the command with a text saying so, whatever the page sent.
base::Result<CommandCall> read_arguments(const CommandSpec& spec, const ArgumentBody& body,
                                         std::string window, const RowReaders& readers);

}  // namespace app
