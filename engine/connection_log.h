#pragma once
// The connection log: the client's own diagnostic lines, kept in memory only and returned by the
// logs command beside the kernel's log. Each line reads
//   timestamp_ms=<ms since 1970> level=<info|error> msg="[<source>] <text>"
// with quotes inside the message left as they are.
#include <cstddef>
#include <cstdint>
#include <deque>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/clock.h"
#include "base/result.h"

namespace engine {

inline constexpr std::size_t kConnectionLogMaxLines = 512;
// An error line never grows a ring that already holds this many lines.
inline constexpr std::size_t kConnectionLogErrorTrimLines = 128;
// The front end's own time is trusted when it is at most this far from ours.
inline constexpr std::uint64_t kClientEventMaxSkewMs = 60'000;
inline constexpr std::uint64_t kClientEventMaxElapsedMs = 600'000;

enum class LogLevel { kInfo, kError };

std::string format_connection_log_line(std::uint64_t timestamp_ms, LogLevel level,
                                       std::string_view message);

class ConnectionLog {
 public:
  explicit ConnectionLog(const base::Clock& clock = base::system_clock()) : clock_(clock) {}

  // Appends one complete line, dropping the oldest when 512 or more are held.
  void push_line(std::string line);

  // Appends an error line "[客户端] {text}" at the current time, dropping the oldest when 128 or
  // more are held.
  void push_error(std::string_view text);

  // One error line for a failed connection start, mapped to what the user can act on.
  void log_start_failure(std::string_view error);

  // Body of `client_connection_event`: one line for a connect or disconnect step reported by the
  // front end. Errors: "连接日志模式无效", "连接日志事件无效" (nothing is logged then).
  base::Status client_connection_event(std::string_view mode, std::string_view event,
                                       std::optional<std::uint64_t> elapsed_ms,
                                       std::uint64_t timestamp_ms);

  // Every line, oldest first.
  std::vector<std::string> lines() const;

  std::uint64_t now_ms() const { return base::unix_millis(clock_.system_now()); }
  const base::Clock& clock() const { return clock_; }

 private:
  const base::Clock& clock_;
  mutable std::mutex mutex_;
  std::deque<std::string> lines_;
};

// The process-wide ring, on the system clock.
ConnectionLog& connection_log();

}  // namespace engine
