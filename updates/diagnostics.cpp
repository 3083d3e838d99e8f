#include "updates/diagnostics.h"

#include <fmt/format.h>

namespace updates {

void UpdaterLog::write(engine::LogLevel level, std::string_view text) const {
  if (log_ == nullptr) return;
  log_->push_line(engine::format_connection_log_line(log_->now_ms(), level, fmt::format("[updater] {}", text)));
}

}  // namespace updates
