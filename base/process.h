#pragma once
// Starting other programs. A program is always named by its absolute path and given an argument
// vector: there is no shell and no search path, so nothing in an argument can change what runs.
// Every wait on a child has a limit; a child that outlives its limit is killed with its whole
// process group and the result says so.
//
// On Windows a child and everything it starts share a job object of their own (the process
// group's counterpart). There are no signals: `Child::kill(sig)` ends the job with an exit code
// that stands for `sig`, and a child ended that way reports `ExitStatus::signal` as on Linux.
// `parent_death_signal` makes the job kill its processes when its last handle closes, which
// happens at the latest when this process ends, however it ends.
// Our ends of a child's pipes are opened for overlapped I/O (so waits on them end on the data or
// the limit, as Asio's stream handles want them too): a caller that takes or multiplexes such a
// descriptor reads and writes its handle with an OVERLAPPED.
#include <sys/types.h>

#include <chrono>
#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/fs.h"
#include "base/result.h"

namespace base {

// SIGKILL's number, which Windows' headers do not define: what `Child::kill` sends by default.
inline constexpr int kKillSignal = 9;
inline constexpr std::size_t kDefaultOutputCapBytes = 4 * 1024 * 1024;
inline constexpr std::chrono::milliseconds kDefaultProcessTimeLimit{30'000};
// How long the destructor of a running child waits for it after the kill.
inline constexpr std::chrono::milliseconds kChildReapLimit{5'000};

// Ignores SIGPIPE for the whole process, so a child (or peer) that closes its end early turns a
// write into EPIPE instead of killing us. Call once from main and from test set-up; idempotent.
void ignore_sigpipe();

enum class StreamMode {
  kNull,     // /dev/null
  kPipe,     // captured (output) or fed (input)
  kInherit,  // shares ours; for interactive tools only
};

struct ProcessOptions {
  std::string executable;               // absolute path; a relative one is refused
  std::vector<std::string> args;        // argv[1..]; argv[0] is `argv0` or the executable path
  std::optional<std::string> argv0;
  // Set: the program run is this open file (checked by the caller) rather than whatever
  // `executable` names by then; `executable` still gives argv[0] and the texts. The child keeps
  // the file open as descriptor 3.
  std::optional<int> executable_fd;
  std::optional<std::string> working_dir;
  std::vector<std::pair<std::string, std::string>> env_add;  // added to (or replacing in) ours
  std::vector<std::string> env_remove;                        // names dropped from ours
  // For run_process: set means the child's standard input is a pipe fed with these bytes and then
  // closed; unset means /dev/null. For spawn: kPipe gives a writable stdin.
  std::optional<std::string> stdin_data;
  StreamMode stdin_mode = StreamMode::kNull;  // spawn only; run_process derives it from stdin_data
  StreamMode stdout_mode = StreamMode::kPipe;
  StreamMode stderr_mode = StreamMode::kPipe;
  std::size_t output_cap_bytes = kDefaultOutputCapBytes;  // per stream; the rest is read and dropped
  // For run_process: output past the cap ends the run at once (the process group is killed)
  // instead of being read and dropped until the child ends or its time limit passes.
  bool stop_at_output_cap = false;
  std::chrono::milliseconds time_limit = kDefaultProcessTimeLimit;
  // spawn only. Set: the child receives this signal when the thread that started it ends (with
  // it, the whole process): the system ties the child's life to ours. Start such children from a
  // thread that lives as long as they should.
  std::optional<int> parent_death_signal;
};

struct ExitStatus {
  std::optional<int> code;    // set when the child exited normally
  std::optional<int> signal;  // set when a signal ended it
  bool success() const { return code && *code == 0; }
  bool operator==(const ExitStatus&) const = default;
};

struct ProcessResult {
  ExitStatus status;
  bool timed_out = false;  // the time limit passed and the process group was killed
  std::string out;
  std::string err;
  bool out_truncated = false;
  bool err_truncated = false;
  bool success() const { return !timed_out && status.success(); }
};

// This process's environment with `add` added (replacing entries of the same names) and the
// names in `remove` dropped, as "NAME=value" entries for a child.
std::vector<std::string> environment_with(const std::vector<std::pair<std::string, std::string>>& add,
                                          const std::vector<std::string>& remove = {});

// Runs a program to its end (or its time limit). Fails only when it cannot be started; a non-zero
// exit, a signal or the time limit are reported in the result.
Result<ProcessResult> run_process(const ProcessOptions& options);

// A long-running child: its own process group, optional pipes for its standard streams.
// The destructor kills the group and reaps the child (bounded by kChildReapLimit).
class Child {
 public:
  static Result<Child> spawn(const ProcessOptions& options);

  Child(Child&& other) noexcept;
  Child& operator=(Child&& other) noexcept;
  Child(const Child&) = delete;
  Child& operator=(const Child&) = delete;
  ~Child();

  pid_t pid() const { return pid_; }
  bool running() const { return pid_ > 0 && !status_; }

  // Standard input (kPipe only). Writing to a child that closed its input fails with EPIPE; a
  // child that stops reading makes the write fail once `timeout` has passed.
  Status write_stdin(std::string_view data, std::chrono::milliseconds timeout = kDefaultProcessTimeLimit);
  void close_stdin() { stdin_.reset(); }
  // Takes ownership of the standard-input descriptor (kPipe only; blocking mode restored, on
  // Windows an overlapped pipe end as the others).
  UniqueFd take_stdin();

  enum class Stream { kOut, kErr };
  // Reads what is available within `timeout`: some bytes, an empty string at end of stream, or
  // std::nullopt when nothing came in time.
  Result<std::optional<std::string>> read(Stream stream, std::chrono::milliseconds timeout,
                                          std::size_t max_bytes = 65536);
  // The raw descriptor, for callers that multiplex (Asio); still owned by the Child.
  int fd(Stream stream) const { return stream == Stream::kOut ? stdout_.get() : stderr_.get(); }
  // Takes ownership of a stream's descriptor.
  UniqueFd take(Stream stream) { return std::move(stream == Stream::kOut ? stdout_ : stderr_); }

  // Sends `sig` to the child's process group.
  Status kill(int sig = kKillSignal);
  // Waits for the child's end up to `timeout`; std::nullopt while it still runs.
  Result<std::optional<ExitStatus>> wait_for(std::chrono::milliseconds timeout);
  // The exit status once reaped.
  const std::optional<ExitStatus>& status() const { return status_; }

 private:
  friend Result<ProcessResult> run_process(const ProcessOptions& options);
  Child() = default;
  void terminate_and_reap();

  pid_t pid_ = -1;
#ifdef _WIN32
 public:
  // The job object holding the child and its descendants (still owned by the Child).
  void* job() const { return job_; }

 private:
  void* process_ = nullptr;
  void* job_ = nullptr;
  int kill_signal_ = 0;  // the signal the last kill stood for
#else
  UniqueFd pidfd_;
#endif
  UniqueFd stdin_;
  UniqueFd stdout_;
  UniqueFd stderr_;
  std::optional<ExitStatus> status_;
};

#ifdef _WIN32
// The command line CreateProcessW takes for `argv`, quoted so that CommandLineToArgvW (and the C
// runtime's parser) give back exactly `argv`.
std::wstring windows_command_line(const std::vector<std::string>& argv);

// Windows starts a program by its path, never by an open file. This opens `path` for reading,
// shared for reading only, so that while the answer is held the file can be neither written,
// renamed nor deleted; it fails unless `path` then names the same file as the open `fd`
// (volume serial number and file index). Holding it across the start runs the checked file.
// On failure GetLastError() says why: ERROR_FILE_INVALID when the path names another file.
Result<UniqueFd> hold_same_file(int fd, const std::string& path);
#endif

}  // namespace base
