/*
 * Prints one key=value record per call to standard output, stamped in UTC down to the nanosecond.
 * The templates in the header compare the threshold in g_level with their own severity before they
 * format anything; write itself checks no threshold, so a direct call prints at any level. The
 * threshold is atomic, so set_level may run while other threads log.
 */
#include "standins/kernel/log.h"

#include <atomic>
#include <chrono>
#include <cstdio>
#include <ctime>

namespace pelk::log {
namespace {

std::atomic<Level> g_level{Level::info};

const char* level_name(Level l) {
  switch (l) {
    case Level::debug: return "debug";
    case Level::info: return "info";
    case Level::warning: return "warning";
    case Level::error: return "error";
    case Level::silent: return "silent";
  }
  return "info";
}

// Quotes a message the way the kernel's logger does: backslash and double quote escaped,
// control characters written as escapes so one record stays on one line.
std::string quote(std::string_view text) {
  std::string out = "\"";
  // Reading bytes as unsigned keeps those from 0x80 up out of the c < 0x20 branch, so UTF-8 text
  // passes through unchanged; as negative chars they would be escaped.
  for (unsigned char c : text) {
    if (c == '"' || c == '\\') {
      out += '\\';
      out += static_cast<char>(c);
    } else if (c == '\n') {
      out += "\\n";
    } else if (c == '\r') {
      out += "\\r";
    } else if (c == '\t') {
      out += "\\t";
    } else if (c < 0x20) {
      // Byte 0x1b becomes the four characters \x1b.
      out += fmt::format("\\x{:02x}", c);
    } else {
      out += static_cast<char>(c);
    }
  }
  out += '"';
  return out;
}

}  // namespace

// On false, out keeps the value it had before the call.
bool parse_level(std::string_view text, Level& out) {
  if (text == "debug") out = Level::debug;
  else if (text == "info") out = Level::info;
  else if (text == "warning") out = Level::warning;
  else if (text == "error") out = Level::error;
  else if (text == "silent") out = Level::silent;
  else return false;
  return true;
}

void set_level(Level l) { g_level = l; }
Level level() { return g_level; }

void write(Level l, std::string_view message) {
  auto now = std::chrono::system_clock::now();
  std::time_t secs = std::chrono::system_clock::to_time_t(now);
  // The remainder is the fraction of the current second; padded to nine digits, 5 ms prints as
  // .005000000.
  auto nanos = std::chrono::duration_cast<std::chrono::nanoseconds>(now.time_since_epoch()).count() %
               1'000'000'000;
  std::tm tm{};
  gmtime_r(&secs, &tm);
  char stamp[32];
  std::strftime(stamp, sizeof stamp, "%Y-%m-%dT%H:%M:%S", &tm);
  std::string line = fmt::format("time=\"{}.{:09d}Z\" level={} msg={}\n", stamp, nanos,
                                 level_name(l), quote(message));
  std::fwrite(line.data(), 1, line.size(), stdout);
  // Standard output is usually block-buffered on a pipe, so without the flush a reader would see
  // records late.
  std::fflush(stdout);
}

}  // namespace pelk::log
