#include "storage/windows_files.h"

// After windows.h, which they need.
#include <aclapi.h>
#include <sddl.h>

#include <algorithm>
#include <cerrno>
#include <vector>

#include <fmt/format.h>

namespace storage::win {
namespace {

Coded<std::string> sid_text(PSID sid) {
  wchar_t* text = nullptr;
  if (!::ConvertSidToStringSidW(sid, &text)) return std::unexpected(::GetLastError());
  LocalPtr owned(text);
  return base::win::narrow(text);
}

}  // namespace

Coded<std::string> process_user_sid() {
  HANDLE raw = nullptr;
  if (!::OpenProcessToken(::GetCurrentProcess(), TOKEN_QUERY, &raw)) return std::unexpected(::GetLastError());
  base::win::UniqueHandle token(raw);
  DWORD size = 0;
  ::GetTokenInformation(token.get(), TokenUser, nullptr, 0, &size);
  if (size == 0) return std::unexpected(::GetLastError());
  // TOKEN_USER holds pointers: the buffer keeps their alignment.
  std::vector<std::uint64_t> buffer((size + sizeof(std::uint64_t) - 1) / sizeof(std::uint64_t));
  if (!::GetTokenInformation(token.get(), TokenUser, buffer.data(), size, &size))
    return std::unexpected(::GetLastError());
  return sid_text(reinterpret_cast<TOKEN_USER*>(buffer.data())->User.Sid);
}

Coded<std::string> owner_sid_of(HANDLE h) {
  PSID owner = nullptr;
  PSECURITY_DESCRIPTOR sd = nullptr;
  DWORD rc = ::GetSecurityInfo(h, SE_FILE_OBJECT, OWNER_SECURITY_INFORMATION, &owner, nullptr, nullptr, nullptr, &sd);
  if (rc != ERROR_SUCCESS) return std::unexpected(rc);
  LocalPtr owned(sd);
  if (owner == nullptr) return std::unexpected(static_cast<DWORD>(ERROR_INVALID_SECURITY_DESCR));
  return sid_text(owner);
}

Coded<OwnerOnlyDescriptor> OwnerOnlyDescriptor::make(std::string_view sid, bool directory) {
  const std::string sddl = fmt::format("O:{0}D:P(A;{1};FA;;;{0})", sid, directory ? "OICI" : "");
  PSECURITY_DESCRIPTOR sd = nullptr;
  if (!::ConvertStringSecurityDescriptorToSecurityDescriptorW(base::win::wide(sddl).c_str(), SDDL_REVISION_1, &sd,
                                                              nullptr))
    return std::unexpected(::GetLastError());
  OwnerOnlyDescriptor d;
  d.sd_.reset(sd);
  d.attributes_.lpSecurityDescriptor = sd;
  return d;
}

Coded<OwnerOnlyDescriptor> OwnerOnlyDescriptor::for_process_user(bool directory) {
  auto sid = process_user_sid();
  if (!sid) return std::unexpected(sid.error());
  return make(*sid, directory);
}

PACL OwnerOnlyDescriptor::dacl() const {
  BOOL present = FALSE, defaulted = FALSE;
  PACL dacl = nullptr;
  if (!::GetSecurityDescriptorDacl(sd_.get(), &present, &dacl, &defaulted) || !present) return nullptr;
  return dacl;
}

Coded<void> restrict_to_owner(HANDLE h) {
  BY_HANDLE_FILE_INFORMATION info{};
  if (!::GetFileInformationByHandle(h, &info)) return std::unexpected(::GetLastError());
  if (info.dwFileAttributes & FILE_ATTRIBUTE_REPARSE_POINT)
    return std::unexpected(static_cast<DWORD>(ERROR_ACCESS_DENIED));
  auto owner = owner_sid_of(h);
  if (!owner) return std::unexpected(owner.error());
  auto descriptor = OwnerOnlyDescriptor::make(*owner, (info.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) != 0);
  if (!descriptor) return std::unexpected(descriptor.error());
  PACL dacl = descriptor->dacl();
  if (dacl == nullptr) return std::unexpected(static_cast<DWORD>(ERROR_INVALID_SECURITY_DESCR));
  DWORD rc = ::SetSecurityInfo(h, SE_FILE_OBJECT, DACL_SECURITY_INFORMATION | PROTECTED_DACL_SECURITY_INFORMATION,
                               nullptr, nullptr, dacl, nullptr);
  if (rc != ERROR_SUCCESS) return std::unexpected(rc);
  return {};
}

Coded<base::win::UniqueHandle> open_handle_nofollow(const std::filesystem::path& path, DWORD access,
                                                    DWORD disposition, SECURITY_ATTRIBUTES* security) {
  base::win::UniqueHandle h(::CreateFileW(path.c_str(), access, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
                                          security, disposition,
                                          FILE_ATTRIBUTE_NORMAL | FILE_FLAG_BACKUP_SEMANTICS |
                                              FILE_FLAG_OPEN_REPARSE_POINT,
                                          nullptr));
  if (!h) return std::unexpected(::GetLastError());
  BY_HANDLE_FILE_INFORMATION info{};
  if (!::GetFileInformationByHandle(h.get(), &info)) return std::unexpected(::GetLastError());
  if (info.dwFileAttributes & FILE_ATTRIBUTE_REPARSE_POINT) return std::unexpected(kStoppedOnLink);
  return h;
}

Coded<DWORD> attributes_of(const std::filesystem::path& path) {
  // GetFileAttributesW reports a link's own attributes; it never follows one.
  DWORD attributes = ::GetFileAttributesW(path.c_str());
  if (attributes == INVALID_FILE_ATTRIBUTES) return std::unexpected(::GetLastError());
  return attributes;
}

bool nothing_at(const std::filesystem::path& path, DWORD code) {
  if (code == ERROR_FILE_NOT_FOUND) return true;
  if (code != ERROR_PATH_NOT_FOUND) return false;
  // "Path not found" is also the answer for a path that runs through a file: that is something.
  // The nearest ancestor that exists tells them apart.
  for (auto parent = path.parent_path(); !parent.empty(); parent = parent.parent_path()) {
    if (auto attributes = attributes_of(parent)) return (*attributes & FILE_ATTRIBUTE_DIRECTORY) != 0;
    if (parent == parent.parent_path()) break;
  }
  return true;
}

// FileRenameInfoEx (Windows 10 1607 and later); the headers name it only for newer targets.
constexpr auto kFileRenameInfoEx = static_cast<FILE_INFO_BY_HANDLE_CLASS>(22);

Coded<void> rename_replacing(const std::filesystem::path& from, const std::filesystem::path& to) {
  base::win::UniqueHandle h(::CreateFileW(from.c_str(), DELETE | SYNCHRONIZE,
                                          FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr, OPEN_EXISTING,
                                          FILE_FLAG_BACKUP_SEMANTICS | FILE_FLAG_OPEN_REPARSE_POINT, nullptr));
  if (!h) return std::unexpected(::GetLastError());
  const std::wstring target = std::filesystem::absolute(to).wstring();
  std::vector<std::uint64_t> buffer(
      (sizeof(FILE_RENAME_INFO) + target.size() * sizeof(wchar_t) + sizeof(std::uint64_t) - 1) / sizeof(std::uint64_t));
  auto* info = reinterpret_cast<FILE_RENAME_INFO*>(buffer.data());
  info->Flags = FILE_RENAME_FLAG_REPLACE_IF_EXISTS | FILE_RENAME_FLAG_POSIX_SEMANTICS;
  info->RootDirectory = nullptr;
  info->FileNameLength = static_cast<DWORD>(target.size() * sizeof(wchar_t));
  std::copy(target.begin(), target.end(), info->FileName);
  if (::SetFileInformationByHandle(h.get(), kFileRenameInfoEx, info, static_cast<DWORD>(buffer.size() * 8))) return {};
  const DWORD err = ::GetLastError();
  // File systems without POSIX renames (FAT, older systems) take the classic replace.
  if (err != ERROR_INVALID_PARAMETER && err != ERROR_NOT_SUPPORTED && err != ERROR_INVALID_FUNCTION &&
      err != ERROR_CALL_NOT_IMPLEMENTED)
    return std::unexpected(err);
  h.reset();
  if (!::MoveFileExW(from.c_str(), to.c_str(), MOVEFILE_REPLACE_EXISTING | MOVEFILE_WRITE_THROUGH))
    return std::unexpected(::GetLastError());
  return {};
}

void set_errno_from(DWORD code) {
  switch (code) {
    case ERROR_FILE_NOT_FOUND:
    case ERROR_PATH_NOT_FOUND: errno = ENOENT; break;
    case ERROR_ACCESS_DENIED: errno = EACCES; break;
    case ERROR_FILE_EXISTS:
    case ERROR_ALREADY_EXISTS: errno = EEXIST; break;
    case kStoppedOnLink: errno = ELOOP; break;
    case ERROR_DIRECTORY: errno = ENOTDIR; break;
    case ERROR_DIR_NOT_EMPTY: errno = ENOTEMPTY; break;
    case ERROR_SHARING_VIOLATION:
    case ERROR_LOCK_VIOLATION: errno = EBUSY; break;
    case ERROR_DISK_FULL: errno = ENOSPC; break;
    default: errno = EIO; break;
  }
}

Coded<std::filesystem::path> held_folder_path(int dir_fd) {
  HANDLE h = base::win::handle_of(dir_fd);
  if (h == INVALID_HANDLE_VALUE) return std::unexpected(static_cast<DWORD>(ERROR_INVALID_HANDLE));
  std::wstring buffer(MAX_PATH, L'\0');
  for (;;) {
    DWORD n = ::GetFinalPathNameByHandleW(h, buffer.data(), static_cast<DWORD>(buffer.size()),
                                          FILE_NAME_NORMALIZED | VOLUME_NAME_DOS);
    if (n == 0) return std::unexpected(::GetLastError());
    if (n < buffer.size()) {
      buffer.resize(n);
      return std::filesystem::path(buffer);
    }
    buffer.resize(n);
  }
}

}  // namespace storage::win
