#include <fcntl.h>
#include <sddl.h>

#include <algorithm>
#include <future>
#include <vector>

#include "base/win32.h"
#include "platform/named_pipe.h"

namespace platform {
namespace {

using Clock = std::chrono::steady_clock;
constexpr DWORD kBufferBytes = 64 * 1024;
constexpr DWORD kPipeMode = PIPE_TYPE_BYTE | PIPE_READMODE_BYTE | PIPE_WAIT | PIPE_REJECT_REMOTE_CLIENTS;

std::unexpected<SysError> last_error_fail() { return std::unexpected(sys_error(::GetLastError())); }

// Milliseconds left until `deadline`, as a wait takes them (never INFINITE).
DWORD ms_left(Clock::time_point deadline) {
  auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - Clock::now()).count();
  return static_cast<DWORD>(std::clamp<long long>(left, 0, INFINITE - 1));
}

bool well_formed(std::string_view pipe_name) {
  return pipe_name.starts_with(kPipePrefix) && pipe_name.size() > kPipePrefix.size() &&
         pipe_name.find('\0') == std::string_view::npos;
}

// A security descriptor the system allocated, freed with LocalFree.
struct LocalDescriptor {
  PSECURITY_DESCRIPTOR sd = nullptr;
  LocalDescriptor() = default;
  explicit LocalDescriptor(PSECURITY_DESCRIPTOR d) : sd(d) {}
  LocalDescriptor(LocalDescriptor&& other) noexcept : sd(std::exchange(other.sd, nullptr)) {}
  LocalDescriptor(const LocalDescriptor&) = delete;
  LocalDescriptor& operator=(const LocalDescriptor&) = delete;
  LocalDescriptor& operator=(LocalDescriptor&&) = delete;
  ~LocalDescriptor() {
    if (sd) ::LocalFree(sd);
  }
};

// The pipe's access: the account that serves it and SYSTEM, nobody else; the DACL is protected,
// so nothing is inherited, and neither anonymous nor network logons are in it.
SysResult<LocalDescriptor> pipe_security() {
  HANDLE raw = nullptr;
  if (!::OpenProcessToken(::GetCurrentProcess(), TOKEN_QUERY, &raw)) return last_error_fail();
  base::win::UniqueHandle token(raw);
  DWORD size = 0;
  ::GetTokenInformation(token.get(), TokenUser, nullptr, 0, &size);
  if (size == 0) return last_error_fail();
  std::vector<std::uint64_t> buffer(size / sizeof(std::uint64_t) + 1);
  if (!::GetTokenInformation(token.get(), TokenUser, buffer.data(), size, &size)) return last_error_fail();
  wchar_t* sid = nullptr;
  if (!::ConvertSidToStringSidW(reinterpret_cast<TOKEN_USER*>(buffer.data())->User.Sid, &sid)) {
    return last_error_fail();
  }
  std::wstring sddl = L"D:P(A;;GA;;;" + std::wstring(sid) + L")(A;;GA;;;SY)";
  ::LocalFree(sid);
  PSECURITY_DESCRIPTOR sd = nullptr;
  if (!::ConvertStringSecurityDescriptorToSecurityDescriptorW(sddl.c_str(), SDDL_REVISION_1, &sd, nullptr)) {
    return last_error_fail();
  }
  return LocalDescriptor(sd);
}

// A client opens the pipe the way WindowsNamedPipes::connect does: for identification only.
base::win::UniqueHandle open_client(const std::wstring& name) {
  return base::win::UniqueHandle(::CreateFileW(name.c_str(), GENERIC_READ | GENERIC_WRITE, 0, nullptr, OPEN_EXISTING,
                                               SECURITY_SQOS_PRESENT | SECURITY_IDENTIFICATION, nullptr));
}

// Instances are synchronous blocking handles: the connection goes to callers as a blocking
// descriptor, and the system's plain reads and writes are reliable only on a handle made without
// FILE_FLAG_OVERLAPPED. A blocking ConnectNamedPipe has no time limit, so it runs on a helper
// thread while the caller waits for it with the limit; at the limit the server connects to its own
// listening instance, which ends the connect, and drops that connection. (Cancelling the helper's
// I/O would miss a connect that has not begun yet, which would then wait for ever; a connection
// reaches the instance whether the connect has begun or not.)
class WindowsPipeServer final : public PipeServer {
 public:
  WindowsPipeServer(std::wstring name, LocalDescriptor security, base::win::UniqueHandle first)
      : name_(std::move(name)), security_(std::move(security)), instance_(std::move(first)) {}

  SysResult<std::optional<base::UniqueFd>> accept(std::chrono::milliseconds timeout) override {
    const auto deadline = Clock::now() + timeout;
    for (;;) {
      auto pending = std::async(std::launch::async, [h = instance_.get()] {
        return ::ConnectNamedPipe(h, nullptr) ? DWORD{ERROR_SUCCESS} : ::GetLastError();
      });
      DWORD err = ERROR_SUCCESS;
      if (pending.wait_until(deadline) == std::future_status::ready) {
        err = pending.get();
      } else {
        base::win::UniqueHandle own = open_client(name_);
        // Without our own connection a client's ended the connect: it took the instance (so ours
        // found the pipe busy) as the time ran out, and it is served below.
        err = pending.get();
        if (own) {
          own.reset();
          TRY_STATUS(renew());
          return std::optional<base::UniqueFd>{};
        }
      }
      if (err == ERROR_NO_DATA) {
        // A client came and went before it was taken.
        TRY_STATUS(renew());
        if (Clock::now() >= deadline) return std::optional<base::UniqueFd>{};
        continue;
      }
      // A client that connected between the instance's making and the connect: the same as one
      // the connect waited for.
      if (err != ERROR_SUCCESS && err != ERROR_PIPE_CONNECTED) return std::unexpected(sys_error(err));
      return hand_over();
    }
  }

  // No listening handle exists on Windows: each instance is a handle of its own, taken by the
  // client it connects, so there is nothing to multiplex on.
  int fd() const override { return -1; }

  static SysResult<base::win::UniqueHandle> make_instance(const std::wstring& name, PSECURITY_DESCRIPTOR sd,
                                                          bool first) {
    SECURITY_ATTRIBUTES attributes{sizeof(SECURITY_ATTRIBUTES), sd, FALSE};
    DWORD open_mode = PIPE_ACCESS_DUPLEX | (first ? FILE_FLAG_FIRST_PIPE_INSTANCE : 0);
    base::win::UniqueHandle h(::CreateNamedPipeW(name.c_str(), open_mode, kPipeMode, PIPE_UNLIMITED_INSTANCES,
                                                 kBufferBytes, kBufferBytes, 0, &attributes));
    if (!h) return last_error_fail();
    return h;
  }

 private:
  // A fresh instance in place of one that is done with, which a disconnected instance is not: it
  // takes clients only once connected again, while a fresh one takes them at once, between
  // accepts too.
  SysStatus renew() {
    instance_ = TRY(make_instance(name_, security_.sd, false));
    return {};
  }

  // The connected instance goes to the caller once the next one waits, so a client never finds
  // the pipe without an instance while the server is there.
  SysResult<std::optional<base::UniqueFd>> hand_over() {
    auto next = TRY(make_instance(name_, security_.sd, false));
    base::win::UniqueHandle connected = std::exchange(instance_, std::move(next));
    base::UniqueFd fd = base::win::fd_owning(std::move(connected), _O_BINARY);
    if (!fd) return sys_fail(win::kInvalidHandle);
    return std::optional<base::UniqueFd>(std::move(fd));
  }

  std::wstring name_;
  LocalDescriptor security_;
  base::win::UniqueHandle instance_;
};

class WindowsNamedPipes final : public NamedPipes {
 public:
  explicit WindowsNamedPipes(PeerPidReader server_pid) : server_pid_(server_pid) {}

  SysResult<PipeConnection> connect(std::string_view pipe_name, std::chrono::milliseconds timeout) override {
    if (!well_formed(pipe_name)) return sys_fail(win::kInvalidParameter);
    const std::wstring name = base::win::wide(pipe_name);
    const auto deadline = Clock::now() + timeout;
    for (;;) {
      // Identification only: the server may learn who calls but cannot act as the caller.
      base::win::UniqueHandle h = open_client(name);
      if (h) {
        base::UniqueFd fd = base::win::fd_owning(std::move(h), _O_BINARY);
        if (!fd) return sys_fail(win::kInvalidHandle);
        std::uint32_t pid = server_pid_(fd.get());
        if (pid == 0) return std::unexpected(SysError{win::kAccessDenied, "The pipe server's process is unknown."});
        return PipeConnection{std::move(fd), pid};
      }
      DWORD err = ::GetLastError();
      if (err == ERROR_FILE_NOT_FOUND) return sys_fail(win::kFileNotFound);
      if (err != ERROR_PIPE_BUSY) return std::unexpected(sys_error(err));
      // Every instance is taken: wait for one within what is left. A wait of 0 would mean the
      // pipe's default time, so an exhausted deadline ends here.
      DWORD left = ms_left(deadline);
      if (left == 0) return sys_fail(win::kPipeBusy);
      if (!::WaitNamedPipeW(name.c_str(), left)) {
        err = ::GetLastError();
        if (err == ERROR_FILE_NOT_FOUND) return sys_fail(win::kFileNotFound);
        if (err == ERROR_SEM_TIMEOUT) return sys_fail(win::kPipeBusy);
        return std::unexpected(sys_error(err));
      }
    }
  }

  SysResult<std::unique_ptr<PipeServer>> listen(std::string_view pipe_name) override {
    if (!well_formed(pipe_name)) return sys_fail(win::kInvalidParameter);
    std::wstring name = base::win::wide(pipe_name);
    auto security = TRY(pipe_security());
    // The first instance claims the name: another live server's pipe fails with access denied.
    auto first = TRY(WindowsPipeServer::make_instance(name, security.sd, true));
    return std::unique_ptr<PipeServer>(
        std::make_unique<WindowsPipeServer>(std::move(name), std::move(security), std::move(first)));
  }

 private:
  PeerPidReader server_pid_;
};

}  // namespace

std::uint32_t peer_pid(int fd) {
  ULONG pid = 0;
  if (!::GetNamedPipeServerProcessId(base::win::handle_of(fd), &pid)) return 0;
  return pid;
}

std::unique_ptr<NamedPipes> make_windows_named_pipes(PeerPidReader server_pid) {
  return std::make_unique<WindowsNamedPipes>(server_pid);
}

}  // namespace platform
