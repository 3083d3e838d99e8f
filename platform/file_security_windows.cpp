#include <fcntl.h>

#include <windows.h>
// After windows.h, which they need.
#include <aclapi.h>
#include <sddl.h>

#include "base/win32.h"
#include "platform/file_security.h"
#include "storage/windows_files.h"

namespace platform {
namespace {

namespace fs = std::filesystem;
using base::win::UniqueHandle;

SysError last_sys_error() { return sys_error(::GetLastError()); }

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
    auto sid = storage::win::process_user_sid();
    if (!sid) return sys_fail(sid.error());
    return *sid;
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
    BY_HANDLE_FILE_INFORMATION info{};
    if (!::GetFileInformationByHandle(h, &info)) return std::unexpected(last_sys_error());
    FileFacts f;
    f.reparse_point = (info.dwFileAttributes & FILE_ATTRIBUTE_REPARSE_POINT) != 0;
    // A link to a directory carries the directory attribute too; it is a link first.
    f.directory = !f.reparse_point && (info.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) != 0;
    f.disk_file = !f.reparse_point && !f.directory && ::GetFileType(h) == FILE_TYPE_DISK;
    f.size = (static_cast<std::uint64_t>(info.nFileSizeHigh) << 32) | info.nFileSizeLow;
    return f;
  }

  SysResult<std::optional<std::string>> owner_sid(int fd) override {
    auto owner = storage::win::owner_sid_of(base::win::handle_of(fd));
    if (!owner) {
      if (owner.error() == ERROR_INVALID_SECURITY_DESCR) return std::optional<std::string>();
      return sys_fail(owner.error());
    }
    return std::optional<std::string>(std::move(*owner));
  }

  SysStatus set_owner(int fd, std::string_view sid) override {
    PSID wanted = nullptr;
    if (!::ConvertStringSidToSidW(base::win::wide(sid).c_str(), &wanted)) return std::unexpected(last_sys_error());
    storage::win::LocalPtr owned(wanted);
    // WRITE_OWNER is granted when a handle is opened: one of its own is opened for the change,
    // after the right to take ownership is turned on where the token holds it.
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
    if (auto done = storage::win::restrict_to_owner(base::win::handle_of(fd)); !done) return sys_fail(done.error());
    return {};
  }

  SysResult<base::UniqueFd> create_owner_only_file(const fs::path& path) override {
    auto descriptor = storage::win::OwnerOnlyDescriptor::for_process_user(false);
    if (!descriptor) return sys_fail(descriptor.error());
    // The access is right from the first byte: no moment when the file is open to others.
    UniqueHandle h(::CreateFileW(path.c_str(), GENERIC_READ | GENERIC_WRITE, FILE_SHARE_READ, descriptor->attributes(),
                                 CREATE_NEW, FILE_ATTRIBUTE_NORMAL | FILE_FLAG_OPEN_REPARSE_POINT, nullptr));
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
