#pragma once
// What the system's process table says of a process or a process group. A process that has ended
// but is not reaped yet (a zombie) still answers signals; here it counts as ended, because it holds
// nothing any more. That matters for processes we did not start: an orphan is reaped by whatever
// adopted it, and some init processes take seconds to do so.
#include <sys/types.h>

#include <optional>
#include <string>

namespace base {

struct ProcessStat {
  char state = '?';  // R, S, D, Z, X, ... as the kernel writes it
  pid_t group = 0;
  std::string start_ticks;  // clock ticks after boot; with the pid it names one process
};

// Fields of /proc/<pid>/stat; nothing when there is no such process.
std::optional<ProcessStat> read_process_stat(pid_t pid);

// No process `pid`, or only its zombie.
bool process_ended(pid_t pid);

// No member of process group `group` still runs (zombies aside).
bool process_group_ended(pid_t group);

}  // namespace base
