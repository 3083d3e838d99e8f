#include "platform/child_processes.h"

#include <mutex>
#include <vector>

#include <fmt/format.h>

#include "base/win32.h"

namespace platform {
namespace {

using base::win::UniqueHandle;

// The exit code TerminateProcess gives: what a kill stands for (see base/process.h).
constexpr UINT kEndedCode = 128 + base::kKillSignal;

std::string os_error(std::string_view what, DWORD code = ::GetLastError()) {
  return base::win::error_text(what, code);
}

// The identity of the process behind `h`; nothing once it has exited.
base::Result<std::optional<ProcessIdentity>> identity_of(HANDLE h, std::int64_t pid) {
  if (::WaitForSingleObject(h, 0) == WAIT_OBJECT_0) return std::optional<ProcessIdentity>();
  FILETIME created, exited, kernel, user;
  if (!::GetProcessTimes(h, &created, &exited, &kernel, &user))
    return base::fail(os_error(fmt::format("cannot read the start time of process {}", pid)));
  wchar_t image[32768];
  DWORD size = static_cast<DWORD>(std::size(image));
  if (!::QueryFullProcessImageNameW(h, 0, image, &size))
    return base::fail(os_error(fmt::format("cannot read the program of process {}", pid)));
  const auto start = (static_cast<std::uint64_t>(created.dwHighDateTime) << 32) | created.dwLowDateTime;
  return std::optional<ProcessIdentity>(
      ProcessIdentity{pid, std::to_string(start), base::win::narrow(std::wstring_view(image, size))});
}

// The process `pid` with `access` (and what identity_of needs); no handle when there is none.
base::Result<UniqueHandle> open_process(std::int64_t pid, DWORD access) {
  if (pid <= 0 || pid > 0xFFFFFFFFll) return UniqueHandle();
  UniqueHandle h(::OpenProcess(access | PROCESS_QUERY_LIMITED_INFORMATION | SYNCHRONIZE, FALSE,
                               static_cast<DWORD>(pid)));
  if (h) return h;
  const DWORD err = ::GetLastError();
  // No such process (any more).
  if (err == ERROR_INVALID_PARAMETER) return UniqueHandle();
  return base::fail(os_error(fmt::format("cannot open process {}", pid), err));
}

bool job_is_empty(HANDLE job) {
  JOBOBJECT_BASIC_ACCOUNTING_INFORMATION info{};
  return ::QueryInformationJobObject(job, JobObjectBasicAccountingInformation, &info, sizeof info, nullptr) &&
         info.ActiveProcesses == 0;
}

class WindowsChildProcesses final : public ChildProcesses {
 public:
  ~WindowsChildProcesses() override {
    // The jobs kill on close, but a Child still holds a handle of its own: end them now, with
    // this object, as the contract says.
    std::lock_guard lock(mutex_);
    for (auto& job : jobs_) ::TerminateJobObject(job.get(), kEndedCode);
  }

  base::Result<base::Child> spawn_tied(const base::ProcessOptions& options) override {
    base::ProcessOptions o = options;
    // A job that kills its processes when its last handle closes; this object holds one.
    o.parent_death_signal = base::kKillSignal;
    auto child = base::Child::spawn(o);
    if (!child) return child;
    HANDLE copy = nullptr;
    if (!::DuplicateHandle(::GetCurrentProcess(), static_cast<HANDLE>(child->job()), ::GetCurrentProcess(), &copy, 0,
                           FALSE, DUPLICATE_SAME_ACCESS))
      return base::fail(os_error("cannot hold the child's job object"));
    std::lock_guard lock(mutex_);
    std::erase_if(jobs_, [](const UniqueHandle& job) { return job_is_empty(job.get()); });
    jobs_.emplace_back(copy);
    return child;
  }

  base::Result<std::optional<ProcessIdentity>> identify(std::int64_t pid) override {
    auto h = TRY(open_process(pid, 0));
    if (!h) return std::optional<ProcessIdentity>();
    return identity_of(h.get(), pid);
  }

  // Windows has no process groups: the process alone is ended. The check and the end go through
  // one handle, which keeps the process (and its id) from being replaced in between.
  base::Result<bool> end_process(const ProcessIdentity& identity, std::chrono::milliseconds limit) override {
    auto h = TRY(open_process(identity.pid, PROCESS_TERMINATE));
    if (!h) return false;
    auto live = TRY(identity_of(h.get(), identity.pid));
    if (!live || *live != identity) return false;
    if (!::TerminateProcess(h.get(), kEndedCode) && ::WaitForSingleObject(h.get(), 0) != WAIT_OBJECT_0)
      return base::fail(os_error(fmt::format("cannot end process {}", identity.pid)));
    const auto ms = std::min<std::chrono::milliseconds::rep>(limit.count(), INFINITE - 1);
    if (::WaitForSingleObject(h.get(), static_cast<DWORD>(std::max<std::chrono::milliseconds::rep>(ms, 0))) !=
        WAIT_OBJECT_0)
      return base::fail(fmt::format("process {} did not end in time", identity.pid));
    return true;
  }

 private:
  std::mutex mutex_;
  std::vector<UniqueHandle> jobs_;
};

}  // namespace

std::unique_ptr<ChildProcesses> make_windows_child_processes() { return std::make_unique<WindowsChildProcesses>(); }

}  // namespace platform
