/*
 * Tells whether a process or process group still runs by reading /proc as text. One function
 * parses a single process's stat entry, and both yes-or-no queries rest on it, the group query by
 * scanning the numeric names in /proc. Nothing is cached, so an answer holds only for the moment
 * of reading.
 */
#include "base/process_table.h"

#include <charconv>
#include <filesystem>
#include <fstream>
#include <sstream>

#include <fmt/format.h>

namespace base {
namespace {

bool is_ended_state(char state) { return state == 'Z' || state == 'X'; }

}  // namespace

std::optional<ProcessStat> read_process_stat(pid_t pid) {
  if (pid <= 0) return std::nullopt;
  std::ifstream in(fmt::format("/proc/{}/stat", pid), std::ios::binary);
  if (!in) return std::nullopt;
  std::ostringstream read;
  read << in.rdbuf();
  const std::string text = read.str();
  // The command name before the fields may hold spaces and parentheses: fields count from the last ')'.
  const auto close = text.rfind(')');
  if (close == std::string::npos) return std::nullopt;
  std::istringstream rest(text.substr(close + 1));
  ProcessStat stat;
  std::string field;
  // The pid and the name are fields 1 and 2, so counting starts at 3: in "7 (a) b) S 1 7", S is
  // the state, 1 is skipped and 7 is the group.
  for (int n = 3; n <= 22 && rest >> field; ++n) {
    if (n == 3) stat.state = field.empty() ? '?' : field[0];
    if (n == 5) std::from_chars(field.data(), field.data() + field.size(), stat.group);
    if (n == 22) stat.start_ticks = field;
  }
  if (stat.start_ticks.empty()) return std::nullopt;
  return stat;
}

bool process_ended(pid_t pid) {
  auto stat = read_process_stat(pid);
  return !stat || is_ended_state(stat->state);
}

bool process_group_ended(pid_t group) {
  if (group <= 0) return true;
  std::error_code ec;
  for (std::filesystem::directory_iterator it("/proc", ec), end; !ec && it != end; it.increment(ec)) {
    const std::string name = it->path().filename().string();
    pid_t pid = 0;
    auto [last, err] = std::from_chars(name.data(), name.data() + name.size(), pid);
    if (err != std::errc() || last != name.data() + name.size()) continue;
    // A process may vanish after it was listed; it then has no stat and doesn't count as a member.
    auto stat = read_process_stat(pid);
    if (stat && stat->group == group && !is_ended_state(stat->state)) return false;
  }
  return true;
}

}  // namespace base
