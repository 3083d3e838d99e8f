#include "base/process.h"

#include <fcntl.h>
#include <io.h>

#include <algorithm>
#include <cwchar>
#include <cwctype>
#include <filesystem>

#include <fmt/format.h>

#include "base/win32.h"

namespace base {
namespace {

using SteadyClock = std::chrono::steady_clock;
using std::chrono::milliseconds;
using win::UniqueHandle;

// After the child itself has ended, a grandchild may still hold the output pipes; we keep reading
// only this long before returning what we have.
constexpr milliseconds kDrainAfterExit{1'000};
// Anonymous pipes offer no readiness wait: idle loops look again after a pause that grows from
// the first to the last step, so a busy child is served at once and a quiet one costs little.
constexpr DWORD kFirstIdleStepMs = 1;
constexpr DWORD kLastIdleStepMs = 10;
constexpr DWORD kPipeBufferBytes = 64 * 1024;

// The exit code a kill gives the job, standing for the signal the caller asked for (a shell's
// convention for a process ended by a signal).
DWORD kill_code(int sig) { return 128 + static_cast<DWORD>(sig); }

DWORD wait_ms(SteadyClock::time_point deadline) {
  auto left = std::chrono::duration_cast<milliseconds>(deadline - SteadyClock::now()).count();
  if (left <= 0) return 0;
  return left > 1'000'000 ? 1'000'000 : static_cast<DWORD>(left);
}

class IdlePause {
 public:
  void reset() { step_ = kFirstIdleStepMs; }
  DWORD next() {
    DWORD now = step_;
    step_ = std::min(step_ * 2, kLastIdleStepMs);
    return now;
  }

 private:
  DWORD step_ = kFirstIdleStepMs;
};

std::string os_error(std::string_view what, DWORD code = ::GetLastError()) { return win::error_text(what, code); }

SECURITY_ATTRIBUTES inheritable() { return SECURITY_ATTRIBUTES{sizeof(SECURITY_ATTRIBUTES), nullptr, TRUE}; }

// A pipe whose child end is inheritable and whose own end is not.
Status make_pipe(UniqueHandle& child_end, UniqueFd& own_end, bool child_reads) {
  SECURITY_ATTRIBUTES sa = inheritable();
  HANDLE read = nullptr, write = nullptr;
  if (!::CreatePipe(&read, &write, &sa, kPipeBufferBytes)) return fail(os_error("cannot make a pipe"));
  UniqueHandle r(read), w(write);
  UniqueHandle& own = child_reads ? w : r;
  if (!::SetHandleInformation(own.get(), HANDLE_FLAG_INHERIT, 0)) return fail(os_error("cannot make a pipe"));
  child_end = std::move(child_reads ? r : w);
  own_end = win::fd_owning(std::move(own), child_reads ? _O_WRONLY : _O_RDONLY);
  if (!own_end) return fail("cannot make a pipe: no C runtime descriptor left");
  return {};
}

Status set_pipe_wait(int fd, bool wait) {
  DWORD mode = PIPE_READMODE_BYTE | (wait ? PIPE_WAIT : PIPE_NOWAIT);
  if (!::SetNamedPipeHandleState(win::handle_of(fd), &mode, nullptr, nullptr))
    return fail(os_error("cannot set the pipe's mode"));
  return {};
}

Result<UniqueHandle> null_device(bool child_reads) {
  SECURITY_ATTRIBUTES sa = inheritable();
  UniqueHandle h(::CreateFileW(L"NUL", child_reads ? GENERIC_READ : GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE,
                               &sa, OPEN_EXISTING, 0, nullptr));
  if (!h) return fail(os_error("cannot open NUL"));
  return h;
}

// An inheritable copy of one of our own standard handles; NUL when we have none.
Result<UniqueHandle> own_standard_handle(DWORD which, bool child_reads) {
  HANDLE ours = ::GetStdHandle(which);
  HANDLE copy = nullptr;
  if (ours != nullptr && ours != INVALID_HANDLE_VALUE &&
      ::DuplicateHandle(::GetCurrentProcess(), ours, ::GetCurrentProcess(), &copy, 0, TRUE, DUPLICATE_SAME_ACCESS))
    return UniqueHandle(copy);
  return null_device(child_reads);
}

bool is_absolute(const std::string& path) {
  if (path.empty()) return false;
  return std::filesystem::path(win::wide(path)).is_absolute();
}

// Environment names on Windows do not differ by case.
bool same_name(std::wstring_view a, std::wstring_view b) {
  return a.size() == b.size() &&
         std::equal(a.begin(), a.end(), b.begin(), [](wchar_t x, wchar_t y) { return std::towupper(x) == std::towupper(y); });
}

std::wstring_view name_of(std::wstring_view entry) {
  // Entries such as "=C:=C:\dir" (a drive's current directory) have a name starting with '='.
  auto eq = entry.find(L'=', 1);
  return entry.substr(0, eq);
}

// The block CreateProcessW takes: entries sorted by name without regard to case, each ended by a
// null character, the whole ended by one more.
std::wstring environment_block(const std::vector<std::string>& entries) {
  std::vector<std::wstring> wide_entries;
  for (const auto& e : entries) wide_entries.push_back(win::wide(e));
  std::stable_sort(wide_entries.begin(), wide_entries.end(), [](const std::wstring& a, const std::wstring& b) {
    auto na = name_of(a), nb = name_of(b);
    return std::lexicographical_compare(na.begin(), na.end(), nb.begin(), nb.end(), [](wchar_t x, wchar_t y) {
      return std::towupper(x) < std::towupper(y);
    });
  });
  std::wstring block;
  for (const auto& e : wide_entries) {
    block += e;
    block.push_back(L'\0');
  }
  block.push_back(L'\0');
  return block;
}

void append_quoted(std::wstring& line, std::wstring_view arg) {
  if (!arg.empty() && arg.find_first_of(L" \t\n\v\"") == std::wstring_view::npos) {
    line += arg;
    return;
  }
  line.push_back(L'"');
  std::size_t backslashes = 0;
  for (wchar_t c : arg) {
    if (c == L'\\') {
      ++backslashes;
      continue;
    }
    // Backslashes count only before a quote: there they are doubled, and the quote escaped.
    if (c == L'"') {
      line.append(backslashes * 2 + 1, L'\\');
    } else {
      line.append(backslashes, L'\\');
    }
    backslashes = 0;
    line.push_back(c);
  }
  // The closing quote follows: trailing backslashes are doubled so it stays a quote.
  line.append(backslashes * 2, L'\\');
  line.push_back(L'"');
}

// The handles a child inherits: exactly its three standard handles, whatever else of ours is
// inheritable at that moment (another thread may be starting a child of its own).
class InheritedHandles {
 public:
  Status prepare(std::vector<HANDLE> handles) {
    handles_ = std::move(handles);
    SIZE_T size = 0;
    ::InitializeProcThreadAttributeList(nullptr, 1, 0, &size);
    storage_.resize(size);
    auto* list = reinterpret_cast<LPPROC_THREAD_ATTRIBUTE_LIST>(storage_.data());
    if (!::InitializeProcThreadAttributeList(list, 1, 0, &size))
      return fail(os_error("cannot prepare the child's handles"));
    initialized_ = true;
    if (!::UpdateProcThreadAttribute(list, 0, PROC_THREAD_ATTRIBUTE_HANDLE_LIST, handles_.data(),
                                     handles_.size() * sizeof(HANDLE), nullptr, nullptr))
      return fail(os_error("cannot prepare the child's handles"));
    return {};
  }
  LPPROC_THREAD_ATTRIBUTE_LIST list() { return reinterpret_cast<LPPROC_THREAD_ATTRIBUTE_LIST>(storage_.data()); }
  ~InheritedHandles() {
    if (initialized_) ::DeleteProcThreadAttributeList(list());
  }

 private:
  std::vector<HANDLE> handles_;
  std::vector<char> storage_;
  bool initialized_ = false;
};

Result<UniqueHandle> make_job(bool kill_on_close) {
  UniqueHandle job(::CreateJobObjectW(nullptr, nullptr));
  if (!job) return fail(os_error("cannot make a job object"));
  if (kill_on_close) {
    JOBOBJECT_EXTENDED_LIMIT_INFORMATION limits{};
    limits.BasicLimitInformation.LimitFlags = JOB_OBJECT_LIMIT_KILL_ON_JOB_CLOSE;
    if (!::SetInformationJobObject(job.get(), JobObjectExtendedLimitInformation, &limits, sizeof limits))
      return fail(os_error("cannot set the job object's limits"));
  }
  return job;
}

bool same_file(const BY_HANDLE_FILE_INFORMATION& a, const BY_HANDLE_FILE_INFORMATION& b) {
  return a.dwVolumeSerialNumber == b.dwVolumeSerialNumber && a.nFileIndexHigh == b.nFileIndexHigh &&
         a.nFileIndexLow == b.nFileIndexLow;
}

// Reads what a pipe holds now without blocking: bytes, "" at its end, nullopt when it is empty.
Result<std::optional<std::string>> read_available(int fd, std::size_t max_bytes) {
  HANDLE h = win::handle_of(fd);
  DWORD available = 0;
  if (!::PeekNamedPipe(h, nullptr, 0, nullptr, &available, nullptr)) {
    DWORD err = ::GetLastError();
    if (err == ERROR_BROKEN_PIPE) return std::optional<std::string>(std::string());
    return fail(os_error("read failed", err));
  }
  if (available == 0) return std::optional<std::string>();
  std::string buf(std::min<std::size_t>(available, max_bytes), '\0');
  DWORD got = 0;
  if (!::ReadFile(h, buf.data(), static_cast<DWORD>(buf.size()), &got, nullptr)) {
    DWORD err = ::GetLastError();
    if (err == ERROR_BROKEN_PIPE) return std::optional<std::string>(std::string());
    return fail(os_error("read failed", err));
  }
  buf.resize(got);
  return std::optional<std::string>(std::move(buf));
}

// Writes what the pipe (in no-wait mode) takes now; the count, or an error once the reader is gone.
Result<std::size_t> write_available(int fd, std::string_view data) {
  DWORD wrote = 0;
  DWORD size = static_cast<DWORD>(std::min<std::size_t>(data.size(), kPipeBufferBytes));
  if (!::WriteFile(win::handle_of(fd), data.data(), size, &wrote, nullptr))
    return fail(os_error("write to the child failed"));
  return static_cast<std::size_t>(wrote);
}

}  // namespace

void ignore_sigpipe() {
  // Windows has no SIGPIPE: a write to a closed pipe fails with an error code.
}

std::wstring windows_command_line(const std::vector<std::string>& argv) {
  std::wstring line;
  for (const auto& arg : argv) {
    if (!line.empty()) line.push_back(L' ');
    append_quoted(line, win::wide(arg));
  }
  return line;
}

Result<UniqueFd> hold_same_file(int fd, const std::string& path) {
  // The message's lookup may change the thread's last error: it is set again for the caller.
  auto failed = [](std::string text, DWORD code) {
    auto error = fail(std::move(text));
    ::SetLastError(code);
    return error;
  };
  BY_HANDLE_FILE_INFORMATION opened{}, named{};
  HANDLE h = win::handle_of(fd);
  if (h == INVALID_HANDLE_VALUE) return failed(fmt::format("no open file for {}", path), ERROR_INVALID_HANDLE);
  if (!::GetFileInformationByHandle(h, &opened)) {
    DWORD err = ::GetLastError();
    return failed(os_error(fmt::format("cannot read the identity of the file opened as {}", path), err), err);
  }
  // Shared for reading only: while this handle is held nobody can write, rename or delete it.
  UniqueHandle held(::CreateFileW(win::wide(path).c_str(), GENERIC_READ, FILE_SHARE_READ, nullptr, OPEN_EXISTING,
                                  FILE_ATTRIBUTE_NORMAL, nullptr));
  if (!held || !::GetFileInformationByHandle(held.get(), &named)) {
    DWORD err = ::GetLastError();
    return failed(os_error(fmt::format("cannot hold {}", path), err), err);
  }
  if (!same_file(opened, named))
    return failed(fmt::format("{} no longer names the file that was opened", path), ERROR_FILE_INVALID);
  UniqueFd out = win::fd_owning(std::move(held), _O_RDONLY);
  if (!out) return failed(fmt::format("cannot hold {}: no C runtime descriptor left", path), ERROR_TOO_MANY_OPEN_FILES);
  return out;
}

Result<Child> Child::spawn(const ProcessOptions& o) {
  if (!is_absolute(o.executable))
    return fail(fmt::format("refusing to start \"{}\": the program must be named by an absolute path",
                            o.executable));
  if (o.time_limit <= milliseconds::zero()) return fail("a process needs a positive time limit");

  Child child;
  UniqueHandle child_std[3];
  const StreamMode modes[3] = {o.stdin_mode, o.stdout_mode, o.stderr_mode};
  UniqueFd* own_ends[3] = {&child.stdin_, &child.stdout_, &child.stderr_};
  const DWORD std_ids[3] = {STD_INPUT_HANDLE, STD_OUTPUT_HANDLE, STD_ERROR_HANDLE};
  bool interactive = false;
  for (int i = 0; i < 3; ++i) {
    const bool child_reads = i == 0;
    switch (modes[i]) {
      case StreamMode::kPipe:
        TRY_STATUS(make_pipe(child_std[i], *own_ends[i], child_reads));
        break;
      case StreamMode::kNull:
        child_std[i] = TRY(null_device(child_reads));
        break;
      case StreamMode::kInherit:
        child_std[i] = TRY(own_standard_handle(std_ids[i], child_reads));
        interactive = true;
        break;
    }
  }
  // Writes to the child's input wait with a limit (write_stdin), never forever.
  if (child.stdin_) TRY_STATUS(set_pipe_wait(child.stdin_.get(), false));

  // Windows starts programs by path only: the opened file runs when the path still names it, and
  // it is held so that nothing can replace it until the child runs.
  UniqueFd held;
  if (o.executable_fd) held = TRY(hold_same_file(*o.executable_fd, o.executable));

  std::vector<std::string> argv;
  argv.push_back(o.argv0 ? *o.argv0 : o.executable);
  argv.insert(argv.end(), o.args.begin(), o.args.end());
  std::wstring command_line = windows_command_line(argv);
  std::wstring env = environment_block(environment_with(o.env_add, o.env_remove));
  std::wstring executable = win::wide(o.executable);
  std::wstring working_dir = o.working_dir ? win::wide(*o.working_dir) : std::wstring();

  InheritedHandles inherited;
  TRY_STATUS(inherited.prepare({child_std[0].get(), child_std[1].get(), child_std[2].get()}));
  STARTUPINFOEXW si{};
  si.StartupInfo.cb = sizeof si;
  si.StartupInfo.dwFlags = STARTF_USESTDHANDLES;
  si.StartupInfo.hStdInput = child_std[0].get();
  si.StartupInfo.hStdOutput = child_std[1].get();
  si.StartupInfo.hStdError = child_std[2].get();
  si.lpAttributeList = inherited.list();

  UniqueHandle job = TRY(make_job(o.parent_death_signal.has_value()));
  // Started suspended and put in its job before it runs a single instruction, so nothing it
  // starts can escape the job.
  DWORD flags = CREATE_SUSPENDED | CREATE_UNICODE_ENVIRONMENT | EXTENDED_STARTUPINFO_PRESENT;
  if (!interactive) flags |= CREATE_NO_WINDOW;
  PROCESS_INFORMATION pi{};
  if (!::CreateProcessW(executable.c_str(), command_line.data(), nullptr, nullptr, TRUE, flags, env.data(),
                        o.working_dir ? working_dir.c_str() : nullptr, &si.StartupInfo, &pi))
    return fail(os_error(fmt::format("cannot start {}", o.executable)));
  UniqueHandle process(pi.hProcess), thread(pi.hThread);
  if (!::AssignProcessToJobObject(job.get(), process.get())) {
    std::string text = os_error(fmt::format("cannot start {}: no job object", o.executable));
    ::TerminateProcess(process.get(), 1);
    ::WaitForSingleObject(process.get(), static_cast<DWORD>(kChildReapLimit.count()));
    return fail(std::move(text));
  }
  if (::ResumeThread(thread.get()) == static_cast<DWORD>(-1)) {
    std::string text = os_error(fmt::format("cannot start {}", o.executable));
    ::TerminateJobObject(job.get(), 1);
    ::WaitForSingleObject(process.get(), static_cast<DWORD>(kChildReapLimit.count()));
    return fail(std::move(text));
  }
  child.pid_ = static_cast<pid_t>(pi.dwProcessId);
  child.process_ = process.release();
  child.job_ = job.release();
  return child;
}

Child::Child(Child&& other) noexcept
    : pid_(std::exchange(other.pid_, -1)),
      process_(std::exchange(other.process_, nullptr)),
      job_(std::exchange(other.job_, nullptr)),
      kill_signal_(std::exchange(other.kill_signal_, 0)),
      stdin_(std::move(other.stdin_)),
      stdout_(std::move(other.stdout_)),
      stderr_(std::move(other.stderr_)),
      status_(std::move(other.status_)) {}

Child& Child::operator=(Child&& other) noexcept {
  if (this != &other) {
    terminate_and_reap();
    pid_ = std::exchange(other.pid_, -1);
    process_ = std::exchange(other.process_, nullptr);
    job_ = std::exchange(other.job_, nullptr);
    kill_signal_ = std::exchange(other.kill_signal_, 0);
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
    (void)kill(kKillSignal);
    (void)wait_for(kChildReapLimit);
  }
  // A job that kills on close takes whatever the child left running with it.
  if (HANDLE process = std::exchange(process_, nullptr)) ::CloseHandle(process);
  if (HANDLE job = std::exchange(job_, nullptr)) ::CloseHandle(job);
}

UniqueFd Child::take_stdin() {
  if (stdin_) (void)set_pipe_wait(stdin_.get(), true);
  return std::move(stdin_);
}

Status Child::write_stdin(std::string_view data, milliseconds timeout) {
  if (!stdin_) return fail("the child's standard input is not open");
  auto deadline = SteadyClock::now() + timeout;
  IdlePause pause;
  while (!data.empty()) {
    std::size_t n = TRY(write_available(stdin_.get(), data));
    if (n > 0) {
      data.remove_prefix(n);
      pause.reset();
      continue;
    }
    if (SteadyClock::now() >= deadline) return fail("the child did not read its input in time");
    ::Sleep(std::min(pause.next(), wait_ms(deadline)));
  }
  return {};
}

Result<std::optional<std::string>> Child::read(Stream stream, milliseconds timeout, std::size_t max_bytes) {
  int fd = this->fd(stream);
  if (fd < 0) return fail("the child's output stream is not open");
  auto deadline = SteadyClock::now() + timeout;
  IdlePause pause;
  for (;;) {
    auto got = TRY(read_available(fd, max_bytes));
    if (got) return got;
    if (SteadyClock::now() >= deadline) return std::optional<std::string>{};
    ::Sleep(std::min(pause.next(), wait_ms(deadline)));
  }
}

Status Child::kill(int sig) {
  // Once reaped the id may belong to someone else; the job handle still names our job, but its
  // processes are ours to end only while the child is.
  if (pid_ <= 0 || status_) return {};
  kill_signal_ = sig;
  if (!::TerminateJobObject(static_cast<HANDLE>(job_), kill_code(sig))) {
    DWORD err = ::GetLastError();
    kill_signal_ = 0;
    return fail(os_error(fmt::format("cannot end process {}", pid_), err));
  }
  return {};
}

Result<std::optional<ExitStatus>> Child::wait_for(milliseconds timeout) {
  if (status_) return status_;
  if (pid_ <= 0 || !process_) return fail("no child process");
  auto deadline = SteadyClock::now() + timeout;
  for (;;) {
    DWORD r = ::WaitForSingleObject(static_cast<HANDLE>(process_), wait_ms(deadline));
    if (r == WAIT_OBJECT_0) break;
    if (r == WAIT_FAILED) return fail(os_error("waiting for the child failed"));
    if (SteadyClock::now() >= deadline) return std::optional<ExitStatus>{};
  }
  DWORD code = 0;
  if (!::GetExitCodeProcess(static_cast<HANDLE>(process_), &code))
    return fail(os_error("cannot read the child's exit code"));
  ExitStatus s;
  if (kill_signal_ != 0 && code == kill_code(kill_signal_)) {
    s.signal = kill_signal_;
  } else {
    s.code = static_cast<int>(code);
  }
  status_ = s;
  return status_;
}

std::vector<std::string> environment_with(const std::vector<std::pair<std::string, std::string>>& add,
                                          const std::vector<std::string>& remove) {
  std::vector<std::wstring> wide_remove;
  for (const auto& r : remove) wide_remove.push_back(win::wide(r));
  for (const auto& [k, v] : add) wide_remove.push_back(win::wide(k));
  auto dropped = [&](std::wstring_view entry) {
    auto name = name_of(entry);
    return std::any_of(wide_remove.begin(), wide_remove.end(), [&](const std::wstring& r) { return same_name(name, r); });
  };
  std::vector<std::string> env;
  wchar_t* block = ::GetEnvironmentStringsW();
  for (const wchar_t* e = block; e && *e; e += std::wcslen(e) + 1)
    if (!dropped(e)) env.push_back(win::narrow(e));
  if (block) ::FreeEnvironmentStringsW(block);
  for (const auto& [k, v] : add) env.push_back(k + "=" + v);
  return env;
}

Result<ProcessResult> run_process(const ProcessOptions& options) {
  ProcessOptions o = options;
  o.stdin_mode = o.stdin_data ? StreamMode::kPipe : StreamMode::kNull;
  Child child = TRY(Child::spawn(o));
  auto deadline = SteadyClock::now() + o.time_limit;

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

  std::optional<SteadyClock::time_point> drain_until;
  IdlePause pause;
  for (;;) {
    if (!child.status_) {
      auto st = TRY(child.wait_for(milliseconds::zero()));
      if (st) drain_until = std::min(deadline, SteadyClock::now() + kDrainAfterExit);
    }
    bool outputs_open = sinks[0].fd->valid() || sinks[1].fd->valid();
    if (child.status_ && !outputs_open) break;
    auto now = SteadyClock::now();
    if (drain_until && now >= *drain_until) break;
    if (now >= deadline && child.status_) break;
    if (now >= deadline && !child.status_) {
      (void)child.kill(kKillSignal);
      result.timed_out = true;
      (void)TRY(child.wait_for(kChildReapLimit));
      break;
    }

    bool progressed = false;
    if (child.stdin_) {
      auto wrote = write_available(child.stdin_.get(), pending_in);
      // A child that no longer reads its input: that is its business, not a failure.
      if (!wrote) {
        child.close_stdin();
      } else {
        pending_in.remove_prefix(*wrote);
        progressed = *wrote > 0;
        if (pending_in.empty()) child.close_stdin();
      }
    }
    for (auto& s : sinks) {
      if (!s.fd->valid()) continue;
      auto got = TRY(read_available(s.fd->get(), kPipeBufferBytes));
      if (!got) continue;
      progressed = true;
      if (got->empty()) {
        s.fd->reset();
        continue;
      }
      std::size_t room = o.output_cap_bytes - std::min(o.output_cap_bytes, s.text->size());
      std::size_t take = std::min(room, got->size());
      s.text->append(*got, 0, take);
      if (take < got->size()) *s.truncated = true;
    }
    if (o.stop_at_output_cap && (result.out_truncated || result.err_truncated) && !child.status_) {
      (void)child.kill(kKillSignal);
      (void)TRY(child.wait_for(kChildReapLimit));
      break;
    }
    if (progressed) {
      pause.reset();
      continue;
    }
    DWORD step = std::min(pause.next(), wait_ms(drain_until ? std::min(deadline, *drain_until) : deadline));
    // Waiting on the process notices its end at once; after it only the pipes are left to poll.
    if (!child.status_) {
      ::WaitForSingleObject(static_cast<HANDLE>(child.process_), step);
    } else {
      ::Sleep(step);
    }
  }
  if (!child.status_) {
    // Only reachable after the limit's kill; the reap has its own bound.
    (void)child.kill(kKillSignal);
    (void)TRY(child.wait_for(kChildReapLimit));
  }
  if (child.status_) result.status = *child.status_;
  return result;
}

}  // namespace base
