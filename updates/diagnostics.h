#pragma once
// The updater component's diagnostics in the client's log, each line under the component's own
// source "[updater]". The client's log has two levels: the component's debug lines are kept as
// info. Without a log nothing is written.
#include <string_view>

#include "engine/connection_log.h"

namespace updates {

class UpdaterLog {
 public:
  explicit UpdaterLog(engine::ConnectionLog* log) : log_(log) {}
  void debug(std::string_view text) const { write(engine::LogLevel::kInfo, text); }
  void error(std::string_view text) const { write(engine::LogLevel::kError, text); }

 private:
  void write(engine::LogLevel level, std::string_view text) const;
  engine::ConnectionLog* log_;
};

}  // namespace updates
