/*
 * Turns client events and errors into formatted lines and keeps them in one mutex-guarded deque,
 * oldest first. Front-end events are validated and then appended through push_line, while start
 * failures are mapped to fixed sentences and go through push_error, which has a lower dropping
 * threshold. Both paths build the line before taking the lock, and readers get a copy.
 */
#include "engine/connection_log.h"

#include <algorithm>

#include <fmt/format.h>

namespace engine {

namespace {

constexpr std::string_view kClientSource = "[客户端] ";

std::optional<std::string_view> mode_label(std::string_view mode) {
  if (mode == "tun") return "TUN 模式";
  if (mode == "systemProxy") return "系统代理";
  return std::nullopt;
}

struct EventText {
  std::string_view event;
  LogLevel level;
  std::string_view text;
};

constexpr EventText kEvents[] = {
    {"start_click", LogLevel::kInfo, "点击启动"},  {"start_ok", LogLevel::kInfo, "启动完成"},
    {"start_failed", LogLevel::kError, "启动失败"}, {"stop_click", LogLevel::kInfo, "点击关闭"},
    {"stop_ok", LogLevel::kInfo, "关闭完成"},      {"stop_failed", LogLevel::kError, "关闭失败"},
};

}  // namespace

std::string format_connection_log_line(std::uint64_t timestamp_ms, LogLevel level,
                                       std::string_view message) {
  return fmt::format("timestamp_ms={} level={} msg=\"{}\"", timestamp_ms,
                     level == LogLevel::kInfo ? "info" : "error", message);
}

void ConnectionLog::push_line(std::string line) {
  std::lock_guard lock(mutex_);
  if (lines_.size() >= kConnectionLogMaxLines) lines_.pop_front();
  lines_.push_back(std::move(line));
}

void ConnectionLog::push_error(std::string_view text) {
  auto line = format_connection_log_line(now_ms(), LogLevel::kError,
                                         fmt::format("{}{}", kClientSource, text));
  std::lock_guard lock(mutex_);
  // One line out for one in, not a cut down to the threshold: a ring of 300 stays at 300, and one
  // of 127 grows to 128. The dropped line is the oldest of whatever level.
  if (lines_.size() >= kConnectionLogErrorTrimLines) lines_.pop_front();
  lines_.push_back(std::move(line));
}

void ConnectionLog::log_start_failure(std::string_view error) {
  constexpr std::string_view kOwnerMismatch =
      "Windows 应用数据目录所有者与当前用户不一致，后台服务无法启动";
  // Tested first, so an error that also mentions the port is still logged as an owner mismatch.
  // The port case needs both fragments; the number alone falls through to the general sentence.
  // The raw error text is never copied into the log.
  if (error.find(kOwnerMismatch) != std::string_view::npos) {
    push_error(kOwnerMismatch);
  } else if (error.find("18888") != std::string_view::npos &&
             error.find("端口") != std::string_view::npos) {
    push_error("本机代理端口 18888 不可用，连接未启动");
  } else {
    push_error("连接启动失败，请查看界面的具体错误提示");
  }
}

base::Status ConnectionLog::client_connection_event(std::string_view mode, std::string_view event,
                                                    std::optional<std::uint64_t> elapsed_ms,
                                                    std::uint64_t timestamp_ms) {
  const std::uint64_t now = now_ms();
  // Subtracts the smaller from the larger because the values are unsigned and would wrap. With now
  // at 1,000,000, a timestamp of 1,060,000 is kept, and 1,060,001 is replaced by now.
  const std::uint64_t skew = timestamp_ms > now ? timestamp_ms - now : now - timestamp_ms;
  const std::uint64_t when = skew <= kClientEventMaxSkewMs ? timestamp_ms : now;

  auto label = mode_label(mode);
  if (!label) return base::fail("连接日志模式无效");
  const auto* found = std::find_if(std::begin(kEvents), std::end(kEvents),
                                   [&](const EventText& e) { return e.event == event; });
  if (found == std::end(kEvents)) return base::fail("连接日志事件无效");

  std::string message = fmt::format("{}{}（{}）", kClientSource, found->text, *label);
  if (elapsed_ms) {
    // Caps the printed time, so 700,000 reads as 600000ms. An absent value leaves the clause out,
    // whereas zero is printed as 0ms.
    message += fmt::format("，耗时 {}ms", std::min(*elapsed_ms, kClientEventMaxElapsedMs));
  }
  push_line(format_connection_log_line(when, found->level, message));
  return {};
}

std::vector<std::string> ConnectionLog::lines() const {
  std::lock_guard lock(mutex_);
  // Copied while the lock is held, so the caller can go through the result while other threads
  // append.
  return {lines_.begin(), lines_.end()};
}

ConnectionLog& connection_log() {
  // Built on the first call; the language makes that initialisation safe when threads race to it.
  static ConnectionLog log;
  return log;
}

}  // namespace engine
