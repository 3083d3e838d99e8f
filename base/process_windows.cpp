#include "base/process.h"
#include "base/process_pace.h"

#include <fcntl.h>
#include <io.h>

#include <algorithm>
#include <atomic>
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
constexpr DWORD kPipeBufferBytes = 64 * 1024;

// The exit code a kill gives the job, standing for the signal the caller asked for (a shell's
// convention for a process ended by a signal).
DWORD kill_code(int sig) { return 128 + static_cast<DWORD>(sig); }

DWORD wait_ms(SteadyClock::time_point deadline) {
  auto left = std::chrono::duration_cast<milliseconds>(deadline - SteadyClock::now()).count();
  if (left <= 0) return 0;
  return left > 1'000'000 ? 1'000'000 : static_cast<DWORD>(left);
}

std::string os_error(std::string_view what, DWORD code = ::GetLastError()) { return win::error_text(what, code); }

SECURITY_ATTRIBUTES inheritable() { return SECURITY_ATTRIBUTES{sizeof(SECURITY_ATTRIBUTES), nullptr, TRUE}; }

// A pipe whose child end is inheritable and synchronous, as a program expects its standard handles,
// and whose own end is neither: ours is read and written overlapped, so that a wait can end on
// the data, the child's end or a time limit at once. Anonymous pipes cannot be overlapped, so this
// is a named pipe of one instance under a name nobody else uses.
Status make_pipe(UniqueHandle& child_end, UniqueFd& own_end, bool child_reads) {
  static std::atomic<unsigned> made{0};
  const std::wstring name = L"\\\\.\\pipe\\corvane-stdio-" + std::to_wstring(::GetCurrentProcessId()) + L"-" +
                            std::to_wstring(made.fetch_add(1));
  const DWORD direction = child_reads ? PIPE_ACCESS_OUTBOUND : PIPE_ACCESS_INBOUND;
  UniqueHandle own(::CreateNamedPipeW(name.c_str(), direction | FILE_FLAG_OVERLAPPED | FILE_FLAG_FIRST_PIPE_INSTANCE,
                                      PIPE_TYPE_BYTE | PIPE_READMODE_BYTE | PIPE_WAIT | PIPE_REJECT_REMOTE_CLIENTS, 1,
                                      kPipeBufferBytes, kPipeBufferBytes, 0, nullptr));
  if (!own) return fail(os_error("cannot make a pipe"));
  SECURITY_ATTRIBUTES sa = inheritable();
  child_end = UniqueHandle(::CreateFileW(name.c_str(), child_reads ? GENERIC_READ : GENERIC_WRITE, 0, &sa,
                                         OPEN_EXISTING, 0, nullptr));
  if (!child_end) return fail(os_error("cannot make a pipe"));
  own_end = win::fd_owning(std::move(own), child_reads ? _O_WRONLY : _O_RDONLY);
  if (!own_end) return fail("cannot make a pipe: no C runtime descriptor left");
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

// One overlapped read or write on our end of a pipe. The buffer and the OVERLAPPED stay with it
// until the operation is over, completed or cancelled, because the system writes to them until then.
class PipeIo {
 public:
  struct Outcome {
    DWORD bytes = 0;
    DWORD error = ERROR_SUCCESS;
  };

  PipeIo() : event_(::CreateEventW(nullptr, TRUE, FALSE, nullptr)) {}
  PipeIo(const PipeIo&) = delete;
  PipeIo& operator=(const PipeIo&) = delete;
  ~PipeIo() { (void)cancel(); }

  Status usable() const {
    if (!event_) return fail(os_error("cannot make an event"));
    return {};
  }
  HANDLE event() const { return event_.get(); }
  bool pending() const { return handle_ != nullptr; }

  // Each starts the operation; a start that fails at once gives its outcome at once.
  std::optional<Outcome> read(HANDLE h, std::size_t max_bytes) {
    buffer_.resize(std::min<std::size_t>(max_bytes, kPipeBufferBytes));
    BOOL started = ::ReadFile(h, buffer_.data(), static_cast<DWORD>(buffer_.size()), nullptr, prepare());
    return begun(h, started);
  }
  // `data` must stay as it is until the operation is over.
  std::optional<Outcome> write(HANDLE h, std::string_view data) {
    DWORD size = static_cast<DWORD>(std::min<std::size_t>(data.size(), kPipeBufferBytes));
    BOOL started = ::WriteFile(h, data.data(), size, nullptr, prepare());
    return begun(h, started);
  }

  // The outcome once the operation is over; nullopt while it runs.
  std::optional<Outcome> finish(bool wait) {
    DWORD moved = 0;
    if (::GetOverlappedResult(handle_, &overlapped_, &moved, wait)) {
      handle_ = nullptr;
      return Outcome{moved};
    }
    DWORD err = ::GetLastError();
    if (err == ERROR_IO_INCOMPLETE) return std::nullopt;
    handle_ = nullptr;
    return Outcome{moved, err};
  }
  // Ends a running operation (ERROR_OPERATION_ABORTED), unless it completed first: what it moved
  // still counts.
  std::optional<Outcome> cancel() {
    if (!pending()) return std::nullopt;
    ::CancelIoEx(handle_, &overlapped_);
    return finish(true);
  }
  // Waits up to `ms` for the running operation's end; at the limit it is cancelled.
  Outcome wait(DWORD ms) {
    ::WaitForSingleObject(event_.get(), ms);
    if (auto done = finish(false)) return *done;
    return *cancel();
  }

  std::string read_bytes(const Outcome& done) const { return buffer_.substr(0, done.bytes); }

 private:
  OVERLAPPED* prepare() {
    overlapped_ = OVERLAPPED{};
    overlapped_.hEvent = event_.get();
    return &overlapped_;
  }
  std::optional<Outcome> begun(HANDLE h, BOOL started) {
    DWORD err = started ? ERROR_SUCCESS : ::GetLastError();
    if (!started && err != ERROR_IO_PENDING) return Outcome{0, err};
    // A start that completed at once reports through the event and the result as well.
    handle_ = h;
    return std::nullopt;
  }

  UniqueHandle event_;
  OVERLAPPED overlapped_{};
  HANDLE handle_ = nullptr;
  std::string buffer_;
};

// A read's outcome as Child::read gives it: bytes, "" at the end of the stream, nullopt for none.
Result<std::optional<std::string>> read_result(const PipeIo& io, const PipeIo::Outcome& done) {
  switch (done.error) {
    case ERROR_SUCCESS:
      return std::optional<std::string>(io.read_bytes(done));
    case ERROR_BROKEN_PIPE:
      return std::optional<std::string>(std::string());
    case ERROR_OPERATION_ABORTED:
      return std::optional<std::string>();
    default:
      return fail(os_error("read failed", done.error));
  }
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

UniqueFd Child::take_stdin() { return std::move(stdin_); }

Status Child::write_stdin(std::string_view data, milliseconds timeout) {
  if (!stdin_) return fail("the child's standard input is not open");
  auto deadline = SteadyClock::now() + timeout;
  PipeIo io;
  TRY_STATUS(io.usable());
  while (!data.empty()) {
    auto done = io.write(win::handle_of(stdin_.get()), data);
    if (!done) done = io.wait(wait_ms(deadline));
    data.remove_prefix(done->bytes);
    if (done->error == ERROR_OPERATION_ABORTED) return fail("the child did not read its input in time");
    if (done->error != ERROR_SUCCESS) return fail(os_error("write to the child failed", done->error));
  }
  return {};
}

Result<std::optional<std::string>> Child::read(Stream stream, milliseconds timeout, std::size_t max_bytes) {
  int fd = this->fd(stream);
  if (fd < 0) return fail("the child's output stream is not open");
  auto deadline = SteadyClock::now() + timeout;
  PipeIo io;
  TRY_STATUS(io.usable());
  for (;;) {
    auto done = io.read(win::handle_of(fd), max_bytes);
    if (!done) done = io.wait(wait_ms(deadline));
    // A write of nothing completes a read with nothing, which is not the stream's end.
    if (done->error == ERROR_SUCCESS && done->bytes == 0) {
      if (SteadyClock::now() >= deadline) return std::optional<std::string>{};
      continue;
    }
    return read_result(io, *done);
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
  process_pace::Pace pace(o.time_limit);

  ProcessResult result;
  std::string_view pending_in = o.stdin_data ? std::string_view(*o.stdin_data) : std::string_view();
  if (child.stdin_ && pending_in.empty()) child.close_stdin();
  struct Sink {
    UniqueFd* fd;
    std::string* text;
    bool* truncated;
    PipeIo io;
  };
  Sink sinks[2] = {{&child.stdout_, &result.out, &result.out_truncated, {}},
                   {&child.stderr_, &result.err, &result.err_truncated, {}}};

  // One operation runs on each open stream; the loop waits for any of them, the child's end or
  // the next limit, whichever comes first.
  PipeIo in_io;
  TRY_STATUS(in_io.usable());
  for (auto& s : sinks) TRY_STATUS(s.io.usable());
  auto stop_feeding = [&] {
    (void)in_io.cancel();
    child.close_stdin();
  };

  for (;;) {
    if (!child.status_) {
      auto st = TRY(child.wait_for(milliseconds::zero()));
      if (st) pace.exited();
    }
    auto next = pace.next(child.status_.has_value(), sinks[0].fd->valid() || sinks[1].fd->valid());
    if (next == process_pace::Next::kDone) break;
    if (next == process_pace::Next::kKill) {
      (void)child.kill(kKillSignal);
      result.timed_out = true;
      (void)TRY(child.wait_for(kChildReapLimit));
      break;
    }

    std::vector<HANDLE> waits;
    if (child.stdin_) {
      std::optional<PipeIo::Outcome> done;
      if (!in_io.pending()) done = in_io.write(win::handle_of(child.stdin_.get()), pending_in);
      if (!done) done = in_io.finish(false);
      if (done) {
        // A child that no longer reads its input: that is its business, not a failure.
        pending_in.remove_prefix(std::min<std::size_t>(done->bytes, pending_in.size()));
        if (done->error != ERROR_SUCCESS || pending_in.empty()) stop_feeding();
        continue;
      }
      waits.push_back(in_io.event());
    }
    bool progressed = false;
    for (auto& s : sinks) {
      if (!s.fd->valid()) continue;
      std::optional<PipeIo::Outcome> done;
      if (!s.io.pending()) done = s.io.read(win::handle_of(s.fd->get()), kPipeBufferBytes);
      if (!done) done = s.io.finish(false);
      if (!done) {
        waits.push_back(s.io.event());
        continue;
      }
      progressed = true;
      auto got = TRY(read_result(s.io, *done));
      if (!got) continue;
      if (got->empty()) {
        if (done->error == ERROR_BROKEN_PIPE) s.fd->reset();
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
    if (progressed) continue;
    if (!child.status_) waits.push_back(static_cast<HANDLE>(child.process_));
    DWORD ms = wait_ms(pace.wake());
    if (::WaitForMultipleObjects(static_cast<DWORD>(waits.size()), waits.data(), FALSE, ms) == WAIT_FAILED)
      return fail(os_error("waiting for the child failed"));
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
