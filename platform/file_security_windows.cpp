#include <fcntl.h>

#include <windows.h>
// After windows.h, which they need.
#include <aclapi.h>
#include <sddl.h>

#include <memory>
#include <vector>

#include <fmt/format.h>

#include "base/win32.h"
#include "platform/file_security.h"

namespace platform {
namespace {

namespace fs = std::filesystem;
using base::win::UniqueHandle;

SysError last_sys_error() { return sys_error(::GetLastError()); }

// Frees what the security functions allocate with LocalAlloc.
struct LocalFreer {
  void operator()(void* p) const { ::LocalFree(p); }
};
using LocalPtr = std::unique_ptr<void, LocalFreer>;

SysResult<std::string> sid_text(PSID sid) {
  wchar_t* text = nullptr;
  if (!::ConvertSidToStringSidW(sid, &text)) return std::unexpected(last_sys_error());
  LocalPtr owned(text);
  return base::win::narrow(text);
}

// The descriptor's DACL grants full access to `sid` alone and is protected, so nothing is
// inherited from the parent; a directory passes the same grant on to what is made inside it.
SysResult<LocalPtr> owner_only_descriptor(std::string_view sid, bool directory) {
  const std::string sddl = fmt::format("O:{0}D:P(A;{1};FA;;;{0})", sid, directory ? "OICI" : "");
  PSECURITY_DESCRIPTOR sd = nullptr;
  if (!::ConvertStringSecurityDescriptorToSecurityDescriptorW(base::win::wide(sddl).c_str(), SDDL_REVISION_1, &sd,
                                                              nullptr))
    return std::unexpected(last_sys_error());
  return LocalPtr(sd);
}

SysResult<BY_HANDLE_FILE_INFORMATION> file_information(HANDLE h) {
  BY_HANDLE_FILE_INFORMATION info{};
  if (!::GetFileInformationByHandle(h, &info)) return std::unexpected(last_sys_error());
  return info;
}

SysResult<std::string> owner_of(HANDLE h) {
  PSID owner = nullptr;
  PSECURITY_DESCRIPTOR sd = nullptr;
  DWORD rc = ::GetSecurityInfo(h, SE_FILE_OBJECT, OWNER_SECURITY_INFORMATION, &owner, nullptr, nullptr, nullptr, &sd);
  if (rc != ERROR_SUCCESS) return sys_fail(rc);
  LocalPtr owned(sd);
  if (owner == nullptr) return sys_fail(ERROR_INVALID_SECURITY_DESCR);
  return sid_text(owner);
}

// Enables a privilege the token holds (an administrator's right to take ownership is held but
// off until asked for); one the token lacks stays off and the call that needs it is refused.
void enable_privilege(const wchar_t* name) {
  HANDLE raw = nullptr;
  if (!::OpenProcessToken(::GetCurrentProcess(), TOKEN_ADJUST_PRIVILEGES | TOKEN_QUERY, &raw)) return;
  UniqueHandle token(raw);
  TOKEN_PRIVILEGES tp{};
  tp.PrivilegeCount = 1;
  tp.Privileges[0].Attributes = SE_PRIVILEGE_ENABLED;
  if (!::LookupPrivilegeValueW(nullptr, name, &tp.Privileges[0].Luid)) return;
  ::AdjustTokenPrivileges(token.get(), FALSE, &tp, 0, nullptr, nullptr);
}

class WindowsFileSecurity final : public FileSecurity {
 public:
  SysResult<std::string> user_sid() override {
    HANDLE raw = nullptr;
    if (!::OpenProcessToken(::GetCurrentProcess(), TOKEN_QUERY, &raw)) return std::unexpected(last_sys_error());
    UniqueHandle token(raw);
    DWORD size = 0;
    ::GetTokenInformation(token.get(), TokenUser, nullptr, 0, &size);
    if (size == 0) return std::unexpected(last_sys_error());
    // TOKEN_USER holds pointers: the buffer keeps their alignment.
    std::vector<std::uint64_t> buffer((size + sizeof(std::uint64_t) - 1) / sizeof(std::uint64_t));
    if (!::GetTokenInformation(token.get(), TokenUser, buffer.data(), size, &size))
      return std::unexpected(last_sys_error());
    return sid_text(reinterpret_cast<TOKEN_USER*>(buffer.data())->User.Sid);
  }

  SysResult<base::UniqueFd> open_object(const fs::path& path) override {
    // The widest access the caller has, so the owner and access calls on the descriptor work
    // where the account may make them; a link opens as itself.
    UniqueHandle h(::CreateFileW(path.c_str(), MAXIMUM_ALLOWED, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
                                 nullptr, OPEN_EXISTING, FILE_FLAG_BACKUP_SEMANTICS | FILE_FLAG_OPEN_REPARSE_POINT,
                                 nullptr));
    if (!h) return std::unexpected(last_sys_error());
    return owning_fd(std::move(h), _O_RDONLY);
  }

  SysResult<FileFacts> facts(int fd) override {
    HANDLE h = base::win::handle_of(fd);
    auto info = TRY(file_information(h));
    FileFacts f;
    f.reparse_point = (info.dwFileAttributes & FILE_ATTRIBUTE_REPARSE_POINT) != 0;
    // A link to a directory carries the directory attribute too; it is a link first.
    f.directory = !f.reparse_point && (info.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) != 0;
    f.disk_file = !f.reparse_point && !f.directory && ::GetFileType(h) == FILE_TYPE_DISK;
    f.size = (static_cast<std::uint64_t>(info.nFileSizeHigh) << 32) | info.nFileSizeLow;
    return f;
  }

  SysResult<std::optional<std::string>> owner_sid(int fd) override {
    PSID owner = nullptr;
    PSECURITY_DESCRIPTOR sd = nullptr;
    DWORD rc = ::GetSecurityInfo(base::win::handle_of(fd), SE_FILE_OBJECT, OWNER_SECURITY_INFORMATION, &owner, nullptr,
                                 nullptr, nullptr, &sd);
    if (rc != ERROR_SUCCESS) return sys_fail(rc);
    LocalPtr owned(sd);
    if (owner == nullptr) return std::optional<std::string>();
    return std::optional<std::string>(TRY(sid_text(owner)));
  }

  SysStatus set_owner(int fd, std::string_view sid) override {
    PSID wanted = nullptr;
    if (!::ConvertStringSidToSidW(base::win::wide(sid).c_str(), &wanted)) return std::unexpected(last_sys_error());
    LocalPtr owned(wanted);
    // Without the right to take ownership, a handle opened before cannot be given it; a handle
    // of its own is opened with WRITE_OWNER once the right is on.
    enable_privilege(SE_TAKE_OWNERSHIP_NAME);
    UniqueHandle h(::ReOpenFile(base::win::handle_of(fd), WRITE_OWNER,
                                FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
                                FILE_FLAG_BACKUP_SEMANTICS | FILE_FLAG_OPEN_REPARSE_POINT));
    if (!h) return std::unexpected(last_sys_error());
    DWORD rc = ::SetSecurityInfo(h.get(), SE_FILE_OBJECT, OWNER_SECURITY_INFORMATION, wanted, nullptr, nullptr,
                                 nullptr);
    if (rc != ERROR_SUCCESS) return sys_fail(rc);
    return {};
  }

  SysStatus restrict_to_owner(int fd) override {
    HANDLE h = base::win::handle_of(fd);
    auto info = TRY(file_information(h));
    if (info.dwFileAttributes & FILE_ATTRIBUTE_REPARSE_POINT) return sys_fail(ERROR_ACCESS_DENIED);
    const auto owner = TRY(owner_of(h));
    auto sd = TRY(owner_only_descriptor(owner, (info.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) != 0));
    BOOL present = FALSE, defaulted = FALSE;
    PACL dacl = nullptr;
    if (!::GetSecurityDescriptorDacl(sd.get(), &present, &dacl, &defaulted) || !present || dacl == nullptr)
      return sys_fail(ERROR_INVALID_SECURITY_DESCR);
    DWORD rc = ::SetSecurityInfo(h, SE_FILE_OBJECT, DACL_SECURITY_INFORMATION | PROTECTED_DACL_SECURITY_INFORMATION,
                                 nullptr, nullptr, dacl, nullptr);
    if (rc != ERROR_SUCCESS) return sys_fail(rc);
    return {};
  }

  SysResult<base::UniqueFd> create_owner_only_file(const fs::path& path) override {
    const auto sid = TRY(user_sid());
    auto sd = TRY(owner_only_descriptor(sid, false));
    SECURITY_ATTRIBUTES sa{sizeof sa, sd.get(), FALSE};
    // The access is right from the first byte: no moment when the file is open to others.
    UniqueHandle h(::CreateFileW(path.c_str(), GENERIC_READ | GENERIC_WRITE, FILE_SHARE_READ, &sa, CREATE_NEW,
                                 FILE_ATTRIBUTE_NORMAL | FILE_FLAG_OPEN_REPARSE_POINT, nullptr));
    if (!h) {
      const DWORD err = ::GetLastError();
      // CREATE_NEW reports an existing name (a link included) as ERROR_FILE_EXISTS.
      return sys_fail(err == ERROR_FILE_EXISTS ? ERROR_ALREADY_EXISTS : err);
    }
    return owning_fd(std::move(h), _O_RDWR);
  }

 private:
  static SysResult<base::UniqueFd> owning_fd(UniqueHandle h, int flags) {
    auto fd = base::win::fd_owning(std::move(h), flags | _O_BINARY);
    if (!fd) return sys_fail(ERROR_TOO_MANY_OPEN_FILES);
    return fd;
  }
};

}  // namespace

std::unique_ptr<FileSecurity> make_windows_file_security() { return std::make_unique<WindowsFileSecurity>(); }

}  // namespace platform
