#include "base/process.h"
#include "base/process_pace.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sched.h>
#include <sys/mman.h>
#include <sys/prctl.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <thread>

#include <fmt/format.h>

extern char** environ;

namespace base {
namespace {

using SteadyClock = std::chrono::steady_clock;
using std::chrono::milliseconds;

// After the child itself has ended, a grandchild may still hold the output pipes; we keep reading
// only this long before returning what we have.
constexpr milliseconds kWaitPollStep{5};

int poll_timeout_ms(SteadyClock::time_point deadline) {
  auto left = std::chrono::duration_cast<milliseconds>(deadline - SteadyClock::now()).count();
  if (left <= 0) return 0;
  return left > 1'000'000 ? 1'000'000 : static_cast<int>(left);
}

ExitStatus decode(int wstatus) {
  ExitStatus s;
  if (WIFEXITED(wstatus)) s.code = WEXITSTATUS(wstatus);
  if (WIFSIGNALED(wstatus)) s.signal = WTERMSIG(wstatus);
  return s;
}

struct SpawnAttrs {
  posix_spawnattr_t attr;
  posix_spawn_file_actions_t actions;
  SpawnAttrs() {
    posix_spawnattr_init(&attr);
    posix_spawn_file_actions_init(&actions);
  }
  ~SpawnAttrs() {
    posix_spawn_file_actions_destroy(&actions);
    posix_spawnattr_destroy(&attr);
  }
  SpawnAttrs(const SpawnAttrs&) = delete;
  SpawnAttrs& operator=(const SpawnAttrs&) = delete;
};

Status make_pipe(UniqueFd& read_end, UniqueFd& write_end) {
  int fds[2];
  if (::pipe2(fds, O_CLOEXEC) != 0) return fail(fmt::format("pipe failed: {}", errno_text(errno)));
  read_end.reset(fds[0]);
  write_end.reset(fds[1]);
  return {};
}

void set_nonblocking(int fd) {
  int flags = ::fcntl(fd, F_GETFL);
  if (flags >= 0) ::fcntl(fd, F_SETFL, flags | O_NONBLOCK);
}

// What the child side of fork_and_exec does, prepared before the fork: after it only
// async-signal-safe calls are allowed (another thread may hold any lock).
struct ForkPlan {
  const char* path;
  char* const* argv;
  char* const* envp;
  int parent_death_signal;
  pid_t parent;
  int std_fds[3];       // source descriptor per standard stream, -1: /dev/null, -2: inherit
  int null_flags[3];
  int exec_fd;          // copied to kExecFd when >= 0
  int exec_target;
  int close_from;
  const char* working_dir;  // may be null
  int report_fd;        // close-on-exec pipe: errno of a failed step, nothing when exec succeeds
};

// The child runs in the parent's memory (see clone_and_exec): the address sanitizer's stack
// poisoning would outlive its stack there, so its steps go uninstrumented.
#define CORVANE_CHILD_STEP __attribute__((no_sanitize("address")))

[[noreturn]] CORVANE_CHILD_STEP void child_fail(const ForkPlan& p) {
  int e = errno;
  ssize_t ignored = ::write(p.report_fd, &e, sizeof e);
  (void)ignored;
  ::_exit(127);
}

[[noreturn]] CORVANE_CHILD_STEP void run_forked_child(const ForkPlan& p) {
  if (::prctl(PR_SET_PDEATHSIG, p.parent_death_signal) != 0) child_fail(p);
  // The parent may have died before the line above; then nobody would send the signal.
  if (::getppid() != p.parent) ::_exit(127);
  if (::setpgid(0, 0) != 0) child_fail(p);
  struct sigaction dfl {};
  dfl.sa_handler = SIG_DFL;
  for (int sig = 1; sig < NSIG; ++sig) (void)::sigaction(sig, &dfl, nullptr);
  sigset_t none;
  sigemptyset(&none);
  ::sigprocmask(SIG_SETMASK, &none, nullptr);
  for (int target = 0; target < 3; ++target) {
    int source = p.std_fds[target];
    if (source == -2) continue;
    if (source == -1) {
      int fd = ::open("/dev/null", p.null_flags[target]);
      if (fd < 0) child_fail(p);
      if (fd != target && (::dup2(fd, target) < 0 || ::close(fd) != 0)) child_fail(p);
      continue;
    }
    if (::dup2(source, target) < 0) child_fail(p);
  }
  if (p.exec_fd >= 0 && ::dup2(p.exec_fd, p.exec_target) < 0) child_fail(p);
  // Everything above the standard streams (and the program file) goes, except the report pipe,
  // which closes itself at exec.
  if (p.report_fd > p.close_from) (void)::syscall(SYS_close_range, p.close_from, p.report_fd - 1, 0);
  (void)::syscall(SYS_close_range, p.report_fd + 1, ~0U, 0);
  if (p.working_dir && ::chdir(p.working_dir) != 0) child_fail(p);
  ::execve(p.path, p.argv, p.envp);
  child_fail(p);
}

CORVANE_CHILD_STEP int forked_child_entry(void* plan) { run_forked_child(*static_cast<const ForkPlan*>(plan)); }

// The child starts as posix_spawn starts its children: on a stack of its own in the parent's memory,
// the parent suspended until the exec (or the child's end). A fork would copy the parent's page
// tables and leave every page of the parent write-protected until touched again, which in a client
// holding large configurations costs tens of milliseconds per start. Signals stay blocked until
// the child has put every handler back to the default, so no handler of the parent runs in it.
pid_t clone_and_exec(const ForkPlan& plan) {
  constexpr std::size_t kChildStackBytes = 256 * 1024;
  void* stack = ::mmap(nullptr, kChildStackBytes, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS | MAP_STACK, -1, 0);
  if (stack == MAP_FAILED) return -1;
  sigset_t all, old;
  sigfillset(&all);
  ::pthread_sigmask(SIG_SETMASK, &all, &old);
  pid_t pid = ::clone(forked_child_entry, static_cast<char*>(stack) + kChildStackBytes,
                      CLONE_VM | CLONE_VFORK | SIGCHLD, const_cast<ForkPlan*>(&plan));
  int error = errno;
  ::pthread_sigmask(SIG_SETMASK, &old, nullptr);
  ::munmap(stack, kChildStackBytes);
  errno = error;
  return pid;
}

// posix_spawn cannot set a parent-death signal, so these children are started by hand.
Result<pid_t> fork_and_exec(ForkPlan plan, const std::string& executable) {
  UniqueFd report_read, report_write;
  TRY_STATUS(make_pipe(report_read, report_write));
  // Above every descriptor the child sets up, so none of its dup2 calls lands on it.
  constexpr int kReportFdMin = 16;
  report_write.reset(::fcntl(report_write.get(), F_DUPFD_CLOEXEC, kReportFdMin));
  if (!report_write) return fail(fmt::format("cannot start {}: {}", executable, errno_text(errno)));
  plan.report_fd = report_write.get();
  plan.parent = ::getpid();
  pid_t pid = clone_and_exec(plan);
  if (pid < 0) return fail(fmt::format("cannot start {}: {}", executable, errno_text(errno)));
  report_write.reset();
  int child_errno = 0;
  ssize_t n;
  do {
    n = ::read(report_read.get(), &child_errno, sizeof child_errno);
  } while (n < 0 && errno == EINTR);
  if (n == 0) return pid;
  int wstatus = 0;
  while (::waitpid(pid, &wstatus, 0) < 0 && errno == EINTR) {
  }
  if (n != static_cast<ssize_t>(sizeof child_errno)) return fail(fmt::format("cannot start {}", executable));
  return fail(fmt::format("cannot start {}: {}", executable, errno_text(child_errno)));
}

}  // namespace

void ignore_sigpipe() {
  struct sigaction sa {};
  sa.sa_handler = SIG_IGN;
  sigemptyset(&sa.sa_mask);
  ::sigaction(SIGPIPE, &sa, nullptr);
}

Result<Child> Child::spawn(const ProcessOptions& o) {
  if (o.executable.empty() || o.executable.front() != '/')
    return fail(fmt::format("refusing to start \"{}\": the program must be named by an absolute path",
                            o.executable));
  if (o.time_limit <= milliseconds::zero()) return fail("a process needs a positive time limit");

  Child child;
  UniqueFd child_in, child_out, child_err;
  if (o.stdin_mode == StreamMode::kPipe) TRY_STATUS(make_pipe(child_in, child.stdin_));
  if (o.stdout_mode == StreamMode::kPipe) TRY_STATUS(make_pipe(child.stdout_, child_out));
  if (o.stderr_mode == StreamMode::kPipe) TRY_STATUS(make_pipe(child.stderr_, child_err));

  SpawnAttrs sa;
  sigset_t all, none;
  sigfillset(&all);
  sigemptyset(&none);
  // Its own process group (so a kill reaches its children too), default signal dispositions
  // (SIGPIPE is ignored here and an ignored disposition survives exec) and nothing blocked.
  posix_spawnattr_setflags(&sa.attr, POSIX_SPAWN_SETPGROUP | POSIX_SPAWN_SETSIGDEF |
                                         POSIX_SPAWN_SETSIGMASK);
  posix_spawnattr_setpgroup(&sa.attr, 0);
  posix_spawnattr_setsigdefault(&sa.attr, &all);
  posix_spawnattr_setsigmask(&sa.attr, &none);

  auto wire = [&](StreamMode mode, const UniqueFd& pipe_end, int target, int null_flags) {
    switch (mode) {
      case StreamMode::kPipe:
        posix_spawn_file_actions_adddup2(&sa.actions, pipe_end.get(), target);
        break;
      case StreamMode::kNull:
        posix_spawn_file_actions_addopen(&sa.actions, target, "/dev/null", null_flags, 0);
        break;
      case StreamMode::kInherit:
        break;
    }
  };
  wire(o.stdin_mode, child_in, 0, O_RDONLY);
  wire(o.stdout_mode, child_out, 1, O_WRONLY);
  wire(o.stderr_mode, child_err, 2, O_WRONLY);
  // The checked file goes in at a fixed number after the standard streams are in place (its
  // copy is >= 3, so it never clobbers them) and is run through /proc: the program started is
  // the file the caller opened, whatever lies at its path by now.
  constexpr int kExecFd = 3;
  UniqueFd exec_copy;
  std::string spawn_path = o.executable;
  if (o.executable_fd) {
    exec_copy.reset(::fcntl(*o.executable_fd, F_DUPFD_CLOEXEC, kExecFd + 1));
    if (!exec_copy) return fail(fmt::format("cannot start {}: {}", o.executable, errno_text(errno)));
    posix_spawn_file_actions_adddup2(&sa.actions, exec_copy.get(), kExecFd);
    spawn_path = fmt::format("/proc/self/fd/{}", kExecFd);
  }
  posix_spawn_file_actions_addclosefrom_np(&sa.actions, o.executable_fd ? kExecFd + 1 : 3);
  if (o.working_dir) posix_spawn_file_actions_addchdir_np(&sa.actions, o.working_dir->c_str());

  std::vector<std::string> argv_s;
  argv_s.push_back(o.argv0 ? *o.argv0 : o.executable);
  argv_s.insert(argv_s.end(), o.args.begin(), o.args.end());
  std::vector<char*> argv;
  for (auto& a : argv_s) argv.push_back(a.data());
  argv.push_back(nullptr);
  auto env_s = environment_with(o.env_add, o.env_remove);
  std::vector<char*> envp;
  for (auto& e : env_s) envp.push_back(e.data());
  envp.push_back(nullptr);

  pid_t pid = -1;
  if (o.parent_death_signal) {
    ForkPlan plan{};
    plan.path = spawn_path.c_str();
    plan.argv = argv.data();
    plan.envp = envp.data();
    plan.parent_death_signal = *o.parent_death_signal;
    const StreamMode modes[3] = {o.stdin_mode, o.stdout_mode, o.stderr_mode};
    const UniqueFd* ends[3] = {&child_in, &child_out, &child_err};
    for (int i = 0; i < 3; ++i) {
      plan.std_fds[i] = modes[i] == StreamMode::kPipe ? ends[i]->get() : modes[i] == StreamMode::kNull ? -1 : -2;
      plan.null_flags[i] = i == 0 ? O_RDONLY : O_WRONLY;
    }
    plan.exec_fd = o.executable_fd ? exec_copy.get() : -1;
    plan.exec_target = kExecFd;
    plan.close_from = o.executable_fd ? kExecFd + 1 : 3;
    plan.working_dir = o.working_dir ? o.working_dir->c_str() : nullptr;
    pid = TRY(fork_and_exec(plan, o.executable));
  } else {
    int rc = ::posix_spawn(&pid, spawn_path.c_str(), &sa.actions, &sa.attr, argv.data(), envp.data());
    if (rc != 0) return fail(fmt::format("cannot start {}: {}", o.executable, errno_text(rc)));
  }
  child.pid_ = pid;
  // Writes to the child's input wait with a limit (write_stdin), never forever.
  if (child.stdin_) set_nonblocking(child.stdin_.get());
  int pfd = static_cast<int>(::syscall(SYS_pidfd_open, pid, 0));
  if (pfd >= 0) {
    ::fcntl(pfd, F_SETFD, FD_CLOEXEC);
    child.pidfd_.reset(pfd);
  }
  return child;
}

Child::Child(Child&& other) noexcept
    : pid_(std::exchange(other.pid_, -1)),
      pidfd_(std::move(other.pidfd_)),
      stdin_(std::move(other.stdin_)),
      stdout_(std::move(other.stdout_)),
      stderr_(std::move(other.stderr_)),
      status_(std::move(other.status_)) {}

Child& Child::operator=(Child&& other) noexcept {
  if (this != &other) {
    terminate_and_reap();
    pid_ = std::exchange(other.pid_, -1);
    pidfd_ = std::move(other.pidfd_);
    stdin_ = std::move(other.stdin_);
    stdout_ = std::move(other.stdout_);
    stderr_ = std::move(other.stderr_);
    status_ = std::move(other.status_);
  }
  return *this;
}

Child::~Child() { terminate_and_reap(); }

void Child::terminate_and_reap() {
  if (pid_ > 0 && !status_) {
    (void)kill(SIGKILL);
    (void)wait_for(kChildReapLimit);
  }
}

UniqueFd Child::take_stdin() {
  if (stdin_) {
    int flags = ::fcntl(stdin_.get(), F_GETFL);
    if (flags >= 0) ::fcntl(stdin_.get(), F_SETFL, flags & ~O_NONBLOCK);
  }
  return std::move(stdin_);
}

Status Child::write_stdin(std::string_view data, milliseconds timeout) {
  if (!stdin_) return fail("the child's standard input is not open");
  auto deadline = SteadyClock::now() + timeout;
  while (!data.empty()) {
    ssize_t n = ::write(stdin_.get(), data.data(), data.size());
    if (n > 0) {
      data.remove_prefix(static_cast<std::size_t>(n));
      continue;
    }
    if (n < 0 && errno != EAGAIN && errno != EINTR)
      return fail(fmt::format("write to the child failed: {}", errno_text(errno)));
    if (SteadyClock::now() >= deadline) return fail("the child did not read its input in time");
    pollfd p{stdin_.get(), POLLOUT, 0};
    ::poll(&p, 1, poll_timeout_ms(deadline));
  }
  return {};
}

Result<std::optional<std::string>> Child::read(Stream stream, milliseconds timeout, std::size_t max_bytes) {
  int fd = this->fd(stream);
  if (fd < 0) return fail("the child's output stream is not open");
  pollfd p{fd, POLLIN, 0};
  auto deadline = SteadyClock::now() + timeout;
  for (;;) {
    int n = ::poll(&p, 1, poll_timeout_ms(deadline));
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return fail(fmt::format("poll failed: {}", errno_text(errno)));
    if (n == 0) return std::optional<std::string>{};
    break;
  }
  std::string buf(max_bytes, '\0');
  for (;;) {
    ssize_t r = ::read(fd, buf.data(), buf.size());
    if (r < 0 && errno == EINTR) continue;
    if (r < 0) return fail(fmt::format("read failed: {}", errno_text(errno)));
    buf.resize(static_cast<std::size_t>(r));
    return std::optional<std::string>(std::move(buf));
  }
}

Status Child::kill(int sig) {
  // Once reaped the id may belong to someone else.
  if (pid_ <= 0 || status_) return {};
  if (::kill(-pid_, sig) != 0 && errno != ESRCH)
    return fail(fmt::format("cannot signal process {}: {}", pid_, errno_text(errno)));
  return {};
}

Result<std::optional<ExitStatus>> Child::wait_for(milliseconds timeout) {
  if (status_) return status_;
  if (pid_ <= 0) return fail("no child process");
  auto deadline = SteadyClock::now() + timeout;
  for (;;) {
    int wstatus = 0;
    pid_t r = ::waitpid(pid_, &wstatus, WNOHANG);
    if (r == pid_) {
      status_ = decode(wstatus);
      pidfd_.reset();
      return status_;
    }
    if (r < 0 && errno != EINTR) return fail(fmt::format("waitpid failed: {}", errno_text(errno)));
    if (SteadyClock::now() >= deadline) return std::optional<ExitStatus>{};
    if (pidfd_) {
      pollfd p{pidfd_.get(), POLLIN, 0};
      ::poll(&p, 1, poll_timeout_ms(deadline));
    } else {
      std::this_thread::sleep_for(std::min<SteadyClock::duration>(kWaitPollStep, deadline - SteadyClock::now()));
    }
  }
}

std::vector<std::string> environment_with(const std::vector<std::pair<std::string, std::string>>& add,
                                          const std::vector<std::string>& remove) {
  auto dropped = [&](std::string_view entry) {
    auto eq = entry.find('=');
    std::string_view name = entry.substr(0, eq);
    for (const auto& r : remove)
      if (name == r) return true;
    for (const auto& [k, v] : add)
      if (name == k) return true;
    return false;
  };
  std::vector<std::string> env;
  for (char** e = environ; e && *e; ++e)
    if (!dropped(*e)) env.emplace_back(*e);
  for (const auto& [k, v] : add) env.push_back(k + "=" + v);
  return env;
}

Result<ProcessResult> run_process(const ProcessOptions& options) {
  ProcessOptions o = options;
  o.stdin_mode = o.stdin_data ? StreamMode::kPipe : StreamMode::kNull;
  Child child = TRY(Child::spawn(o));
  process_pace::Pace pace(o.time_limit);

  ProcessResult result;
  std::string_view pending_in = o.stdin_data ? std::string_view(*o.stdin_data) : std::string_view();
  if (child.stdin_ && pending_in.empty()) child.close_stdin();
  struct Sink {
    UniqueFd* fd;
    std::string* text;
    bool* truncated;
  };
  Sink sinks[2] = {{&child.stdout_, &result.out, &result.out_truncated},
                   {&child.stderr_, &result.err, &result.err_truncated}};

  char buf[16384];
  for (;;) {
    if (!child.status_) {
      auto st = TRY(child.wait_for(milliseconds::zero()));
      if (st) pace.exited();
    }
    auto next = pace.next(child.status_.has_value(), sinks[0].fd->valid() || sinks[1].fd->valid());
    if (next == process_pace::Next::kDone) break;
    if (next == process_pace::Next::kKill) {
      (void)child.kill(SIGKILL);
      result.timed_out = true;
      (void)TRY(child.wait_for(kChildReapLimit));
      break;
    }

    std::vector<pollfd> fds;
    for (auto& s : sinks)
      if (s.fd->valid()) fds.push_back({s.fd->get(), POLLIN, 0});
    if (child.stdin_) fds.push_back({child.stdin_.get(), POLLOUT, 0});
    if (!child.status_ && child.pidfd_) fds.push_back({child.pidfd_.get(), POLLIN, 0});
    int wait_ms = poll_timeout_ms(pace.wake());
    // Without a pidfd the child's exit is noticed by polling waitpid.
    if (!child.status_ && !child.pidfd_) wait_ms = std::min(wait_ms, static_cast<int>(kWaitPollStep.count()));
    int n = ::poll(fds.data(), fds.size(), wait_ms);
    if (n < 0 && errno != EINTR) return fail(fmt::format("poll failed: {}", errno_text(errno)));
    if (n <= 0) continue;

    for (const auto& p : fds) {
      if (!p.revents) continue;
      if (child.stdin_ && p.fd == child.stdin_.get()) {
        ssize_t w = ::write(p.fd, pending_in.data(), pending_in.size());
        if (w > 0) pending_in.remove_prefix(static_cast<std::size_t>(w));
        // EPIPE: the child no longer reads its input; that is its business, not a failure.
        if ((w < 0 && errno != EAGAIN && errno != EINTR) || pending_in.empty()) child.close_stdin();
        continue;
      }
      for (auto& s : sinks) {
        if (!s.fd->valid() || p.fd != s.fd->get()) continue;
        ssize_t r = ::read(p.fd, buf, sizeof buf);
        if (r < 0 && (errno == EINTR || errno == EAGAIN)) continue;
        if (r <= 0) {
          s.fd->reset();
          continue;
        }
        std::size_t room = o.output_cap_bytes - std::min(o.output_cap_bytes, s.text->size());
        std::size_t take = std::min(room, static_cast<std::size_t>(r));
        s.text->append(buf, take);
        if (take < static_cast<std::size_t>(r)) *s.truncated = true;
      }
    }
    if (o.stop_at_output_cap && (result.out_truncated || result.err_truncated) && !child.status_) {
      (void)child.kill(SIGKILL);
      (void)TRY(child.wait_for(kChildReapLimit));
      break;
    }
  }
  if (!child.status_) {
    // Only reachable after the limit's kill; the reap has its own bound.
    (void)child.kill(SIGKILL);
    (void)TRY(child.wait_for(kChildReapLimit));
  }
  if (child.status_) result.status = *child.status_;
  return result;
}

}  // namespace base
