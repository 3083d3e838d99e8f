#pragma once
// Children whose life is tied to the client's, and the identity of a process. A child started
// here ends when the client ends, however it ends (killed included), so it can never outlive the
// client and keep holding what the client held (a listening port). On Windows this is a job
// object that kills its processes when its last handle closes; on Linux the child gets a
// parent-death signal and its process group is ended when this object goes.
//
// A process id alone can name a later, unrelated process; the identity adds the start time and
// the program file, which together name one process.
#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>

#include "base/process.h"
#include "base/result.h"

namespace platform {

struct ProcessIdentity {
  std::int64_t pid = 0;
  std::string start_time;  // opaque, fixed for the life of the process
  std::string executable;  // the program file it runs
  bool operator==(const ProcessIdentity&) const = default;
};

class ChildProcesses {
 public:
  virtual ~ChildProcesses() = default;
  // Starts a child tied to this process's life.
  virtual base::Result<base::Child> spawn_tied(const base::ProcessOptions& options) = 0;
  // The identity of the running process `pid`; nothing when no process (or only an exited one
  // waiting to be reaped) has that id.
  virtual base::Result<std::optional<ProcessIdentity>> identify(std::int64_t pid) = 0;
  // Ends the process, with the process group it leads, only while it is still `identity`, and
  // waits up to `limit` for it to be gone. Answers whether it was ended.
  virtual base::Result<bool> end_process(const ProcessIdentity& identity, std::chrono::milliseconds limit) = 0;
};

std::unique_ptr<ChildProcesses> make_linux_child_processes();
#ifdef _WIN32
// Tied children in job objects that kill on close. Windows has no process groups: end_process
// ends the process alone.
std::unique_ptr<ChildProcesses> make_windows_child_processes();
#endif

}  // namespace platform
