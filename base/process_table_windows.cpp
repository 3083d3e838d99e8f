#include "base/process_table.h"

#include "base/win32.h"

namespace base {
namespace {

// The process's handle when it still runs.
win::UniqueHandle open_running(pid_t pid) {
  if (pid <= 0) return {};
  win::UniqueHandle h(::OpenProcess(PROCESS_QUERY_LIMITED_INFORMATION | SYNCHRONIZE, FALSE, static_cast<DWORD>(pid)));
  if (h && ::WaitForSingleObject(h.get(), 0) == WAIT_TIMEOUT) return h;
  return {};
}

}  // namespace

// Windows has no process groups: a process stands for its own group, and the start time is the
// creation time in 100 ns steps since 1601.
std::optional<ProcessStat> read_process_stat(pid_t pid) {
  auto h = open_running(pid);
  if (!h) return std::nullopt;
  FILETIME created, exited, kernel, user;
  if (!::GetProcessTimes(h.get(), &created, &exited, &kernel, &user)) return std::nullopt;
  ProcessStat stat;
  stat.state = 'R';
  stat.group = pid;
  stat.start_ticks = std::to_string((static_cast<unsigned long long>(created.dwHighDateTime) << 32) | created.dwLowDateTime);
  return stat;
}

bool process_ended(pid_t pid) { return !open_running(pid); }

bool process_group_ended(pid_t group) { return process_ended(group); }

}  // namespace base
