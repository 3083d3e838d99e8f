#pragma once
// File helpers shared by the store tests: whole-file reads and writes that bypass the store, a
// fresh test folder, symbolic links, owner-only access as the system keeps it, and the names in a
// directory.
#include <sys/stat.h>
#ifdef _WIN32
#include <windows.h>
// After windows.h, which they need.
#include <aclapi.h>
#include <sddl.h>

#include <atomic>
#include <memory>

#include "base/win32.h"
#else
#include <stdlib.h>
#endif

#include <filesystem>
#include <fstream>
#include <optional>
#include <set>
#include <sstream>
#include <string>
#include <string_view>

#include <gtest/gtest.h>

namespace storage::test_files {

inline std::string slurp(const std::filesystem::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::ostringstream s;
  s << in.rdbuf();
  return s.str();
}

inline void put(const std::filesystem::path& p, std::string_view bytes) {
  std::ofstream out(p, std::ios::binary | std::ios::trunc);
  out << bytes;
}

inline std::set<std::string> entries(const std::filesystem::path& dir) {
  std::set<std::string> names;
  for (const auto& e : std::filesystem::directory_iterator(dir)) names.insert(e.path().filename().string());
  return names;
}

// A new empty folder in the system's temporary folder, named `prefix` and something unique.
inline std::filesystem::path fresh_dir(const std::string& prefix) {
#ifdef _WIN32
  static std::atomic<unsigned> counter{0};
  for (int attempt = 0; attempt < 1000; ++attempt) {
    auto candidate = std::filesystem::temp_directory_path() /
                     (prefix + "-" + std::to_string(::GetCurrentProcessId()) + "-" + std::to_string(counter++));
    if (std::filesystem::create_directory(candidate)) return candidate;
  }
  ADD_FAILURE() << "no free temporary folder name";
  return {};
#else
  std::string tmpl = (std::filesystem::temp_directory_path() / (prefix + "-XXXXXX")).string();
  if (::mkdtemp(tmpl.data()) == nullptr) ADD_FAILURE() << "mkdtemp failed";
  return tmpl;
#endif
}

#ifdef _WIN32
// A symbolic link as an unprivileged account may make one (developer mode). The reason, for a
// skip, when this system makes none.
inline std::optional<std::string> make_link(const std::filesystem::path& target, const std::filesystem::path& link,
                                            bool directory = false) {
  DWORD flags = SYMBOLIC_LINK_FLAG_ALLOW_UNPRIVILEGED_CREATE | (directory ? SYMBOLIC_LINK_FLAG_DIRECTORY : 0);
  if (!::CreateSymbolicLinkW(link.c_str(), target.c_str(), flags))
    return base::win::error_text("this account may not make symbolic links: CreateSymbolicLinkW", ::GetLastError());
  if (::GetFileAttributesW(link.c_str()) == INVALID_FILE_ATTRIBUTES && base::win::running_under_wine())
    return "Wine: CreateSymbolicLinkW: reports success and makes no link";
  return std::nullopt;
}

// Whether the object's access is its owner's alone: a protected DACL whose one entry grants the
// owner. (Windows keeps no permission bits; `directory` matters on Linux only.)
inline ::testing::AssertionResult owner_only(const std::filesystem::path& p, bool /*directory*/ = false) {
  PSID owner = nullptr;
  PACL dacl = nullptr;
  PSECURITY_DESCRIPTOR sd = nullptr;
  DWORD rc = ::GetNamedSecurityInfoW(p.c_str(), SE_FILE_OBJECT, OWNER_SECURITY_INFORMATION | DACL_SECURITY_INFORMATION,
                                     &owner, nullptr, &dacl, nullptr, &sd);
  if (rc != ERROR_SUCCESS) return ::testing::AssertionFailure() << "GetNamedSecurityInfo: " << rc;
  std::unique_ptr<void, decltype(&::LocalFree)> owned(sd, &::LocalFree);
  SECURITY_DESCRIPTOR_CONTROL control = 0;
  DWORD revision = 0;
  ::GetSecurityDescriptorControl(sd, &control, &revision);
  if (!(control & SE_DACL_PROTECTED)) return ::testing::AssertionFailure() << "the DACL inherits";
  if (dacl == nullptr) return ::testing::AssertionFailure() << "no DACL: open to everyone";
  if (dacl->AceCount != 1) return ::testing::AssertionFailure() << dacl->AceCount << " entries";
  void* ace = nullptr;
  ::GetAce(dacl, 0, &ace);
  auto* allowed = static_cast<ACCESS_ALLOWED_ACE*>(ace);
  if (allowed->Header.AceType != ACCESS_ALLOWED_ACE_TYPE) return ::testing::AssertionFailure() << "not an allow entry";
  if (!::EqualSid(reinterpret_cast<PSID>(&allowed->SidStart), owner))
    return ::testing::AssertionFailure() << "the entry is not the owner's";
  return ::testing::AssertionSuccess();
}

// Opens the object to every account, as a file made in a shared folder may be.
inline void open_to_others(const std::filesystem::path& p) {
  PSECURITY_DESCRIPTOR sd = nullptr;
  ASSERT_TRUE(::ConvertStringSecurityDescriptorToSecurityDescriptorW(L"D:(A;;FA;;;WD)", SDDL_REVISION_1, &sd, nullptr));
  BOOL present = FALSE, defaulted = FALSE;
  PACL dacl = nullptr;
  ::GetSecurityDescriptorDacl(sd, &present, &dacl, &defaulted);
  EXPECT_EQ(::SetNamedSecurityInfoW(const_cast<wchar_t*>(p.c_str()), SE_FILE_OBJECT,
                                    DACL_SECURITY_INFORMATION | UNPROTECTED_DACL_SECURITY_INFORMATION, nullptr,
                                    nullptr, dacl, nullptr),
            static_cast<DWORD>(ERROR_SUCCESS));
  ::LocalFree(sd);
}

// Why owner-only access cannot be read back here, for a skip; nothing where it can.
inline std::optional<std::string> access_not_kept() {
  if (base::win::running_under_wine())
    return "Wine: SetSecurityInfo(DACL) and CreateFileW's security descriptor: a file's DACL is kept as its unix "
           "mode and read back as SYSTEM, owner and Everyone entries, not protected";
  return std::nullopt;
}
#else
inline std::optional<std::string> make_link(const std::filesystem::path& target, const std::filesystem::path& link,
                                            bool directory = false) {
  std::error_code ec;
  if (directory) std::filesystem::create_directory_symlink(target, link, ec);
  else std::filesystem::create_symlink(target, link, ec);
  EXPECT_FALSE(ec) << ec.message();
  return std::nullopt;
}

inline mode_t mode_of(const std::filesystem::path& p) {
  struct stat st {};
  EXPECT_EQ(::lstat(p.c_str(), &st), 0) << p;
  return st.st_mode & 07777;
}

// Whether the mode is the owner's alone: 0700 for a folder, 0600 for a file.
inline ::testing::AssertionResult owner_only(const std::filesystem::path& p, bool directory = false) {
  const mode_t mode = mode_of(p);
  if (mode != (directory ? 0700u : 0600u)) return ::testing::AssertionFailure() << "mode " << std::oct << mode;
  return ::testing::AssertionSuccess();
}

inline void open_to_others(const std::filesystem::path& p) {
  ::chmod(p.c_str(), std::filesystem::is_directory(p) ? 0755 : 0644);
}

inline std::optional<std::string> access_not_kept() { return std::nullopt; }
#endif

}  // namespace storage::test_files
