#include <windows.h>
#include <sddl.h>

#include <chrono>
#include <optional>
#include <vector>

#include <fmt/format.h>

#include "base/text.h"
#include "base/win32.h"
#include "platform/overlapped_windows.h"
#include "platform/single_instance.h"

namespace platform {

namespace fs = std::filesystem;

namespace {

using base::win::UniqueHandle;
using Clock = std::chrono::steady_clock;

constexpr DWORD kPipeBufferBytes = 256;

std::string last_error_text(std::string_view what) { return base::win::error_text(what, ::GetLastError()); }

// A digest of the directory, so that the system-wide names of two claims in different
// directories differ; Windows paths compare without case.
std::string directory_digest(const fs::path& dir) {
  std::error_code ec;
  fs::path absolute = fs::absolute(dir, ec);
  if (ec) absolute = dir;
  const std::string text = base::text::ascii_lower(absolute.lexically_normal().string());
  std::uint64_t h = 0xcbf29ce484222325ull;  // FNV-1a
  for (unsigned char c : text) {
    h ^= c;
    h *= 0x100000001b3ull;
  }
  return fmt::format("{:016x}", h);
}

// The instance's objects are kernel objects, not files in `dir`: the directory is checked to be a
// real directory and names the claim, but what keeps other users out is the pipe's security.
base::Status check_instance_dir(const fs::path& dir) {
  DWORD attributes = ::GetFileAttributesW(dir.wstring().c_str());
  if (attributes == INVALID_FILE_ATTRIBUTES) return base::fail(last_error_text(dir.string()));
  if ((attributes & FILE_ATTRIBUTE_DIRECTORY) == 0 || (attributes & FILE_ATTRIBUTE_REPARSE_POINT) != 0)
    return base::fail(fmt::format("{} is not a directory", dir.string()));
  return {};
}

base::Status check_name(const std::string& name) {
  if (name.empty() || name.find_first_of("\\/") != std::string::npos)
    return base::fail(fmt::format("\"{}\" cannot name an instance", name));
  return {};
}

// The TOKEN_USER of a process's token.
base::Result<std::vector<std::uint64_t>> token_user(HANDLE process) {
  HANDLE raw = nullptr;
  if (!::OpenProcessToken(process, TOKEN_QUERY, &raw)) return base::fail(last_error_text("OpenProcessToken"));
  UniqueHandle token(raw);
  DWORD size = 0;
  ::GetTokenInformation(token.get(), TokenUser, nullptr, 0, &size);
  std::vector<std::uint64_t> buffer((size + sizeof(std::uint64_t) - 1) / sizeof(std::uint64_t) + 1);
  if (!::GetTokenInformation(token.get(), TokenUser, buffer.data(),
                             static_cast<DWORD>(buffer.size() * sizeof(std::uint64_t)), &size))
    return base::fail(last_error_text("GetTokenInformation"));
  return buffer;
}

PSID sid_of(std::vector<std::uint64_t>& user) { return reinterpret_cast<TOKEN_USER*>(user.data())->User.Sid; }

// One overlapped read or write; the bytes moved, or nothing on failure, end of the peer, the
// deadline or `stop`.
std::optional<DWORD> transfer(HANDLE h, bool write, void* data, DWORD size, Clock::time_point deadline,
                              HANDLE stop) {
  const win::Outcome done = win::transfer(h, write, data, size, stop, deadline);
  if (done.error != ERROR_SUCCESS) return std::nullopt;
  return done.bytes;
}

// Reads up to `limit` bytes until a line ends, the peer closes, or the deadline passes.
std::string read_message(HANDLE h, std::size_t limit, Clock::time_point deadline, HANDLE stop) {
  std::string got;
  char buf[64];
  while (got.size() < limit) {
    auto n = transfer(h, false, buf, static_cast<DWORD>(std::min(sizeof(buf), limit - got.size())), deadline, stop);
    if (!n || *n == 0) break;
    got.append(buf, *n);
    if (got.back() == '\n') break;
  }
  return got;
}

bool write_all(HANDLE h, std::string_view data, Clock::time_point deadline, HANDLE stop) {
  std::string copy(data);
  std::size_t sent = 0;
  while (sent < copy.size()) {
    auto n = transfer(h, true, copy.data() + sent, static_cast<DWORD>(copy.size() - sent), deadline, stop);
    if (!n || *n == 0) return false;
    sent += *n;
  }
  return true;
}

base::Result<HandedOver> hand_over(const fs::path& pipe_path, const InstanceProtocol& protocol,
                                   std::chrono::milliseconds limit) {
  const std::wstring pipe_name = pipe_path.wstring();
  const auto deadline = Clock::now() + limit;
  std::string last_error = "no answer";
  // The first instance may hold the mutex but not listen yet while it starts, or be busy with
  // another later instance.
  while (Clock::now() < deadline) {
    UniqueHandle pipe(::CreateFileW(pipe_name.c_str(), GENERIC_READ | GENERIC_WRITE, 0, nullptr, OPEN_EXISTING,
                                    FILE_FLAG_OVERLAPPED | SECURITY_SQOS_PRESENT | SECURITY_IDENTIFICATION, nullptr));
    if (!pipe) {
      DWORD code = ::GetLastError();
      last_error = base::win::error_text("connect", code);
      if (code == ERROR_PIPE_BUSY) {
        auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
        if (left > 0) ::WaitNamedPipeW(pipe_name.c_str(), static_cast<DWORD>(left));
        continue;
      }
    } else {
      bool ok = write_all(pipe.get(), protocol.request, deadline, nullptr) &&
                read_message(pipe.get(), protocol.ack.size(), deadline, nullptr) == protocol.ack;
      if (ok) return HandedOver{};
      last_error = "the running instance did not confirm";
    }
    std::this_thread::sleep_for(protocol.retry_interval);
  }
  return base::fail(fmt::format("another instance is running but did not answer ({})", last_error));
}

bool same_user(HANDLE pipe, std::vector<std::uint64_t>& own) {
  ULONG pid = 0;
  if (!::GetNamedPipeClientProcessId(pipe, &pid)) return false;
  UniqueHandle process(::OpenProcess(PROCESS_QUERY_LIMITED_INFORMATION, FALSE, pid));
  if (!process) return false;
  auto user = token_user(process.get());
  return user && ::EqualSid(sid_of(*user), sid_of(own));
}

// Only this user may open the pipe (and so reach the listener at all).
base::Result<UniqueHandle> create_pipe(const fs::path& pipe_path) {
  auto user = TRY(token_user(::GetCurrentProcess()));
  wchar_t* sid_text = nullptr;
  if (!::ConvertSidToStringSidW(sid_of(user), &sid_text)) return base::fail(last_error_text("ConvertSidToStringSid"));
  std::wstring sddl = L"D:P(A;;GA;;;" + std::wstring(sid_text) + L")";
  ::LocalFree(sid_text);
  PSECURITY_DESCRIPTOR descriptor = nullptr;
  if (!::ConvertStringSecurityDescriptorToSecurityDescriptorW(sddl.c_str(), SDDL_REVISION_1, &descriptor, nullptr))
    return base::fail(last_error_text("ConvertStringSecurityDescriptorToSecurityDescriptor"));
  SECURITY_ATTRIBUTES attributes{sizeof(attributes), descriptor, FALSE};
  // The first instance of the name, or nothing: a pipe someone else made first is not ours.
  UniqueHandle pipe(::CreateNamedPipeW(pipe_path.wstring().c_str(),
                                       PIPE_ACCESS_DUPLEX | FILE_FLAG_OVERLAPPED | FILE_FLAG_FIRST_PIPE_INSTANCE,
                                       PIPE_TYPE_BYTE | PIPE_READMODE_BYTE | PIPE_WAIT | PIPE_REJECT_REMOTE_CLIENTS, 1,
                                       kPipeBufferBytes, kPipeBufferBytes, 0, &attributes));
  DWORD code = ::GetLastError();
  ::LocalFree(descriptor);
  if (!pipe) return base::fail(base::win::error_text(pipe_path.string(), code));
  return pipe;
}

}  // namespace

base::Result<std::variant<std::unique_ptr<InstanceListener>, HandedOver>> claim_single_instance(
    const fs::path& dir, const std::string& name, const InstanceProtocol& protocol,
    std::function<void()> on_second_instance, std::chrono::milliseconds handover_limit) {
  using Outcome = std::variant<std::unique_ptr<InstanceListener>, HandedOver>;
  TRY_STATUS(check_instance_dir(dir));
  TRY_STATUS(check_name(name));
  const std::string object = name + "-" + directory_digest(dir);
  const fs::path pipe_path = fs::path(L"\\\\.\\pipe\\") / base::win::wide(object);

  std::unique_ptr<InstanceListener> self(new InstanceListener());
  self->socket_path_ = pipe_path;
  self->on_second_instance_ = std::move(on_second_instance);
  self->handover_limit_ = handover_limit;
  self->protocol_ = protocol;
  HANDLE mutex = ::CreateMutexW(nullptr, FALSE, base::win::wide("Local\\" + object).c_str());
  if (!mutex) return base::fail(last_error_text("CreateMutex"));
  const bool taken = ::GetLastError() == ERROR_ALREADY_EXISTS;
  self->mutex_ = mutex;
  if (taken) return Outcome(TRY(hand_over(pipe_path, protocol, handover_limit)));

  auto pipe = TRY(create_pipe(pipe_path));
  self->pipe_ = pipe.release();
  self->stop_event_ = ::CreateEventW(nullptr, TRUE, FALSE, nullptr);
  if (!self->stop_event_) return base::fail(last_error_text("CreateEvent"));
  self->thread_ = std::thread([raw = self.get()] { raw->serve(); });
  return Outcome(std::move(self));
}

void InstanceListener::serve() {
  HANDLE pipe = pipe_;
  HANDLE stop = stop_event_;
  auto own = token_user(::GetCurrentProcess());
  if (!own) return;
  UniqueHandle connected(::CreateEventW(nullptr, TRUE, FALSE, nullptr));
  if (!connected) return;
  for (;;) {
    OVERLAPPED ov{};
    ov.hEvent = connected.get();
    ::ResetEvent(connected.get());
    if (!::ConnectNamedPipe(pipe, &ov)) {
      DWORD code = ::GetLastError();
      if (code == ERROR_IO_PENDING) {
        if (!win::wait_event(connected.get(), stop, std::nullopt)) {
          ::CancelIoEx(pipe, &ov);
          DWORD ignored = 0;
          ::GetOverlappedResult(pipe, &ov, &ignored, TRUE);
          return;
        }
        DWORD ignored = 0;
        if (!::GetOverlappedResult(pipe, &ov, &ignored, FALSE)) {
          ::DisconnectNamedPipe(pipe);
          continue;
        }
      } else if (code == ERROR_NO_DATA) {
        // A client that came and went before the connect completed leaves the instance to reset.
        ::DisconnectNamedPipe(pipe);
        continue;
      } else if (code != ERROR_PIPE_CONNECTED) {
        return;
      }
    }
    const auto deadline = Clock::now() + handover_limit_;
    if (same_user(pipe, *own) && read_message(pipe, protocol_.request.size(), deadline, stop) == protocol_.request) {
      if (on_second_instance_) on_second_instance_();
      if (write_all(pipe, protocol_.ack, deadline, stop)) {
        // Disconnecting drops what the peer has not read yet: wait until it closes its end.
        char rest[16];
        while (transfer(pipe, false, rest, sizeof(rest), deadline, stop).value_or(0) > 0) {
        }
      }
    }
    ::DisconnectNamedPipe(pipe);
    if (::WaitForSingleObject(stop, 0) == WAIT_OBJECT_0) return;
  }
}

void InstanceListener::remove_socket_file() {}

InstanceListener::~InstanceListener() {
  if (thread_.joinable()) {
    ::SetEvent(stop_event_);
    thread_.join();
  }
  for (void* h : {pipe_, stop_event_, mutex_}) {
    if (h) ::CloseHandle(h);
  }
}

}  // namespace platform
