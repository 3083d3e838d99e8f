#pragma once
// Every row's record readers, as registering each row's body hands them to the dispatcher, for
// code that reads a command's arguments without registering its body (the fuzz target, tests).
// A program that uses it links the subsystems of every record.
#include <array>
#include <cstddef>
#include <utility>

#include "app/command_args.h"

namespace app::testing {

inline const RowReaders& table_readers(const CommandSpec& spec) {
  static constexpr auto kAll = []<std::size_t... R>(std::index_sequence<R...>) {
    return std::array<RowReaders, sizeof...(R)>{row_readers<R>()...};
  }(std::make_index_sequence<rows::kTable.size()>{});
  return kAll.at(static_cast<std::size_t>(&spec - rows::kTable.data()));
}

}  // namespace app::testing
