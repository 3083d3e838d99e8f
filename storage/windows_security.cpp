#include "storage/windows_security.h"

// After windows.h, which they need.
#include <aclapi.h>
#include <sddl.h>

#include <vector>

#include <fmt/format.h>

#include "base/win32.h"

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
  if (info.dwFileAttributes & FILE_ATTRIBUTE_REPARSE_POINT) return std::unexpected(static_cast<DWORD>(ERROR_ACCESS_DENIED));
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

}  // namespace storage::win
