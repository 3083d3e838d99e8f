#include <sddl.h>

#include <algorithm>
#include <limits>
#include <vector>

#include "base/win32.h"
#include "platform/named_pipe.h"
#include "platform/overlapped_windows.h"

namespace platform {
namespace {

using Clock = std::chrono::steady_clock;
constexpr DWORD kBufferBytes = 64 * 1024;
constexpr DWORD kPipeMode = PIPE_TYPE_BYTE | PIPE_READMODE_BYTE | PIPE_WAIT | PIPE_REJECT_REMOTE_CLIENTS;
// One transfer's most; a longer span is taken in several.
constexpr std::size_t kTransferMax = std::numeric_limits<DWORD>::max();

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

// A client opens the pipe the way WindowsNamedPipes::connect does: for identification only, and for
// overlapped I/O, which is what lets every wait of its stream end at a deadline.
base::win::UniqueHandle open_client(const std::wstring& name) {
  return base::win::UniqueHandle(::CreateFileW(name.c_str(), GENERIC_READ | GENERIC_WRITE, 0, nullptr, OPEN_EXISTING,
                                               FILE_FLAG_OVERLAPPED | SECURITY_SQOS_PRESENT | SECURITY_IDENTIFICATION,
                                               nullptr));
}

// Either end of a connection: an overlapped pipe handle whose reads and writes are waited for
// until their deadline or the cancel event, and cancelled at either.
class WindowsPipeStream final : public PipeStream {
 public:
  WindowsPipeStream(base::win::UniqueHandle pipe, base::win::UniqueHandle cancelled)
      : pipe_(std::move(pipe)), cancelled_(std::move(cancelled)) {}

  static SysResult<std::unique_ptr<PipeStream>> over(base::win::UniqueHandle pipe) {
    base::win::UniqueHandle cancelled(::CreateEventW(nullptr, TRUE, FALSE, nullptr));
    if (!cancelled) return last_error_fail();
    return std::unique_ptr<PipeStream>(std::make_unique<WindowsPipeStream>(std::move(pipe), std::move(cancelled)));
  }

  HANDLE handle() const { return pipe_.get(); }

  SysResult<std::size_t> read_some(std::span<char> into, Deadline deadline) override {
    for (;;) {
      const win::Outcome done = transfer(false, into.data(), into.size(), deadline);
      if (done.bytes > 0 || (done.error == ERROR_SUCCESS && into.empty())) return std::size_t{done.bytes};
      // The other end closed: what it wrote has been read.
      if (done.error == ERROR_BROKEN_PIPE || done.error == ERROR_PIPE_NOT_CONNECTED) return std::size_t{0};
      if (done.error != ERROR_SUCCESS) return std::unexpected(sys_error(done.error));
      // A write of no bytes on the other end completes a read with none: not the end, read on.
    }
  }

  SysResult<std::size_t> write_some(std::span<const char> bytes, Deadline deadline) override {
    const win::Outcome done = transfer(true, const_cast<char*>(bytes.data()), bytes.size(), deadline);
    if (done.bytes > 0 || (done.error == ERROR_SUCCESS && bytes.empty())) return std::size_t{done.bytes};
    return std::unexpected(sys_error(done.error == ERROR_SUCCESS ? ERROR_NO_DATA : done.error));
  }

  void cancel() override { ::SetEvent(cancelled_.get()); }

  bool readable() override {
    DWORD available = 0;
    // A pipe whose other end is gone fails the peek (ERROR_BROKEN_PIPE): that is the end.
    if (!::PeekNamedPipe(pipe_.get(), nullptr, 0, nullptr, &available, nullptr)) return true;
    return available > 0;
  }

 private:
  win::Outcome transfer(bool write, char* data, std::size_t size, Deadline deadline) {
    if (::WaitForSingleObject(cancelled_.get(), 0) == WAIT_OBJECT_0) return win::Outcome{0, ERROR_OPERATION_ABORTED};
    return win::transfer(pipe_.get(), write, data, static_cast<DWORD>(std::min(size, kTransferMax)), cancelled_.get(),
                         deadline);
  }

  base::win::UniqueHandle pipe_;
  base::win::UniqueHandle cancelled_;
};

// Instances are overlapped, so the connect waits for a client until the time-out and is cancelled
// there; a cancelled connect leaves the instance listening, and a client that arrives before the
// next accept is taken by it at once (ERROR_PIPE_CONNECTED).
class WindowsPipeServer final : public PipeServer {
 public:
  WindowsPipeServer(std::wstring name, LocalDescriptor security, base::win::UniqueHandle first,
                    base::win::UniqueHandle connected)
      : name_(std::move(name)),
        security_(std::move(security)),
        instance_(std::move(first)),
        connected_(std::move(connected)) {}

  SysResult<std::unique_ptr<PipeStream>> accept(std::chrono::milliseconds timeout) override {
    const auto deadline = Clock::now() + timeout;
    for (;;) {
      OVERLAPPED ov{};
      ov.hEvent = connected_.get();
      ::ResetEvent(connected_.get());
      const win::Outcome done =
          win::finish(instance_.get(), ov, ::ConnectNamedPipe(instance_.get(), &ov), nullptr, deadline);
      switch (done.error) {
        case ERROR_SUCCESS:
        // A client that connected between the instance's making and the connect: the same as one
        // the connect waited for.
        case ERROR_PIPE_CONNECTED: return hand_over();
        case ERROR_TIMEOUT: return nullptr;
        case ERROR_NO_DATA:
          // A client came and went before it was taken.
          TRY_STATUS(renew());
          if (Clock::now() >= deadline) return nullptr;
          continue;
        default: return std::unexpected(sys_error(done.error));
      }
    }
  }

  static SysResult<base::win::UniqueHandle> make_instance(const std::wstring& name, PSECURITY_DESCRIPTOR sd,
                                                          bool first) {
    SECURITY_ATTRIBUTES attributes{sizeof(SECURITY_ATTRIBUTES), sd, FALSE};
    DWORD open_mode = PIPE_ACCESS_DUPLEX | FILE_FLAG_OVERLAPPED | (first ? FILE_FLAG_FIRST_PIPE_INSTANCE : 0);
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
  SysResult<std::unique_ptr<PipeStream>> hand_over() {
    auto next = TRY(make_instance(name_, security_.sd, false));
    return WindowsPipeStream::over(std::exchange(instance_, std::move(next)));
  }

  std::wstring name_;
  LocalDescriptor security_;
  base::win::UniqueHandle instance_;
  base::win::UniqueHandle connected_;  // the connect's event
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
        std::uint32_t pid = server_pid_(h.get());
        if (pid == 0) return std::unexpected(SysError{win::kAccessDenied, "The pipe server's process is unknown."});
        return PipeConnection{TRY(WindowsPipeStream::over(std::move(h))), pid};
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
    base::win::UniqueHandle connected(::CreateEventW(nullptr, TRUE, FALSE, nullptr));
    if (!connected) return last_error_fail();
    return std::unique_ptr<PipeServer>(std::make_unique<WindowsPipeServer>(std::move(name), std::move(security),
                                                                           std::move(first), std::move(connected)));
  }

 private:
  PeerPidReader server_pid_;
};

}  // namespace

std::uint32_t peer_pid(NativePipe pipe) {
  ULONG pid = 0;
  if (!::GetNamedPipeServerProcessId(pipe, &pid)) return 0;
  return pid;
}

std::unique_ptr<NamedPipes> make_windows_named_pipes(PeerPidReader server_pid) {
  return std::make_unique<WindowsNamedPipes>(server_pid);
}

}  // namespace platform
