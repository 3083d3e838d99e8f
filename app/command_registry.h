#pragma once
// How a file registers the bodies of its rows of the command table.
//
//   CommandRegistry<Registrar::kShell> commands(dispatcher);
//   commands.sync<"clipboard_write_text">([&shell](const auto& call) -> CommandResult {
//     return null_or(clipboard_write_text(shell, call.text("text")));
//   });
//
// Everything a body can get wrong about its row fails to compile: a name the table lacks, a row
// the table gives to another registrar, a sync body for an async row, and an argument read under
// a key, type or optionality the row does not declare (a record read as a C++ type the row does
// not name included). The body receives the arguments already read and checked against the row;
// each record was made by the reader of the type its row names, which registering the body hands
// to the dispatcher.
#include <any>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <variant>

#include <nlohmann/json.hpp>

#include "app/command_args.h"
#include "app/command_table.h"
#include "app/dispatcher.h"

namespace app {

namespace rows {

// Not constexpr on purpose: reaching one of these while compiling names the fault.
void command_is_not_in_the_table();
void argument_is_not_in_the_row_with_this_type_and_optionality();

consteval std::size_t index_of(std::string_view name) {
  for (std::size_t i = 0; i < kTable.size(); ++i) {
    if (kTable[i].name == name) return i;
  }
  command_is_not_in_the_table();
  return kTable.size();
}

consteval std::size_t arg_index(std::size_t row, std::string_view key, ArgType type, bool optional,
                                std::size_t record = kNoRecord) {
  const ArgList& args = kTable[row].args;
  for (std::size_t i = 0; i < args.size(); ++i) {
    if (args[i].key == key && args[i].type == type && args[i].optional == optional && args[i].record == record) {
      return i;
    }
  }
  argument_is_not_in_the_row_with_this_type_and_optionality();
  return args.size();
}

}  // namespace rows

// A command named at compile time.
struct CommandRef {
  std::size_t index;
  consteval CommandRef(const char* name) : index(rows::index_of(name)) {}  // NOLINT: converts on purpose
};

template <CommandRef C>
inline constexpr const CommandSpec& kRow = rows::kTable[C.index];

// An argument of command C under a key the row declares with this type and optionality.
template <CommandRef C, ArgType T, bool Optional>
struct ArgKey {
  std::size_t index;
  consteval ArgKey(const char* key) : index(rows::arg_index(C.index, key, T, Optional)) {}  // NOLINT
};

// A record argument of command C under a key the row declares with the record type R and this
// optionality.
template <CommandRef C, class R, bool Optional>
struct RecordKey {
  std::size_t index;
  consteval RecordKey(const char* key)  // NOLINT
      : index(rows::arg_index(C.index, key, ArgType::kRecord, Optional, record_index<R>())) {}
};

// The arguments of one invocation of command C, read and checked against its row.
template <CommandRef C>
class Args {
 public:
  explicit Args(CommandCall call) : call_(std::move(call)) {}

  // The label of the window whose page made the call.
  const std::string& window() const
    requires(kRow<C>.takes_window)
  {
    return call_.window();
  }

  const std::string& text(ArgKey<C, ArgType::kText, false> key) const { return get<std::string>(key.index); }
  std::optional<std::string> optional_text(ArgKey<C, ArgType::kText, true> key) const {
    return get_optional<std::string>(key.index);
  }
  bool flag(ArgKey<C, ArgType::kFlag, false> key) const { return get<bool>(key.index); }
  std::optional<bool> optional_flag(ArgKey<C, ArgType::kFlag, true> key) const { return get_optional<bool>(key.index); }
  std::uint64_t u64(ArgKey<C, ArgType::kU64, false> key) const { return get<std::uint64_t>(key.index); }
  std::optional<std::uint64_t> optional_u64(ArgKey<C, ArgType::kU64, true> key) const {
    return get_optional<std::uint64_t>(key.index);
  }
  // The engine name as sent ("pelk", "mihomo" or "sing-box"; all mean the one kernel).
  const std::string& engine(ArgKey<C, ArgType::kEngine, false> key) const { return get<std::string>(key.index); }
  const nlohmann::json& json(ArgKey<C, ArgType::kJson, false> key) const { return get<nlohmann::json>(key.index); }
  std::optional<nlohmann::json> optional_json(ArgKey<C, ArgType::kJson, true> key) const {
    return get_optional<nlohmann::json>(key.index);
  }
  // The row's index-th value, for record() and optional_record().
  const ArgValue& value_at(std::size_t index) const { return call_.value_at(index); }

 private:
  template <class V>
  const V& get(std::size_t index) const {
    return std::get<V>(call_.value_at(index));
  }
  template <class V>
  std::optional<V> get_optional(std::size_t index) const {
    const ArgValue& v = call_.value_at(index);
    if (std::holds_alternative<std::monostate>(v)) return std::nullopt;
    return std::get<V>(v);
  }

  CommandCall call_;
};

namespace rows {

// The record in `value`; the dispatcher checked its type when it read it.
template <class R>
const R& held_record(const ArgValue& value) {
  const R* record = std::any_cast<R>(std::get_if<std::any>(&value));
  if (record == nullptr) throw std::logic_error("a record argument holds another type than its row names");
  return *record;
}

}  // namespace rows

// A record argument, as the type its row names. A free function, so that a body whose argument is
// `auto` needs no `template`.
template <class R, CommandRef C>
const R& record(const Args<C>& call, std::type_identity_t<RecordKey<C, R, false>> key) {
  return rows::held_record<R>(call.value_at(key.index));
}

// As record; nullptr when the optional record was not given.
template <class R, CommandRef C>
const R* optional_record(const Args<C>& call, std::type_identity_t<RecordKey<C, R, true>> key) {
  const ArgValue& v = call.value_at(key.index);
  if (std::holds_alternative<std::monostate>(v)) return nullptr;
  return &rows::held_record<R>(v);
}

// The bodies of registrar R's rows, put into the dispatcher while the application is built.
template <Registrar R>
class CommandRegistry {
 public:
  explicit CommandRegistry(Dispatcher& dispatcher) : dispatcher_(dispatcher) {}

  // `body` is called with Args<C> and answers a CommandResult on the UI thread.
  template <CommandRef C, class F>
  void sync(F body) {
    static_assert(kRow<C>.registrar == R, "the command table gives this command to another registrar");
    static_assert(kRow<C>.kind == CommandKind::kSync, "the command table makes this command async");
    dispatcher_.set_sync_body(kRow<C>.name, [body = std::move(body)](CommandCall call) -> CommandResult {
      return body(Args<C>(std::move(call)));
    }, row_readers<C.index>());
  }

  // `body` is called with Args<C> (by value: it may be a coroutine) and answers a task. The
  // dispatcher keeps the body alive until its task ends, so a capturing lambda coroutine is safe.
  template <CommandRef C, class F>
  void async(F body) {
    static_assert(kRow<C>.registrar == R, "the command table gives this command to another registrar");
    static_assert(kRow<C>.kind == CommandKind::kAsync, "the command table makes this command sync");
    dispatcher_.set_async_body(kRow<C>.name, [body = std::move(body)](CommandCall call) -> base::Task<CommandResult> {
      return body(Args<C>(std::move(call)));
    }, row_readers<C.index>());
  }

 private:
  Dispatcher& dispatcher_;
};

}  // namespace app
