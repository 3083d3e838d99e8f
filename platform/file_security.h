#pragma once
// File ownership and access: the user's security identifier, owner queries and changes,
// owner-only access, and objects opened without following links (a link opens as itself and
// reports as a reparse point, so callers can refuse it).
#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <utility>

#include "base/fs.h"
#include "platform/sys_error.h"

namespace platform {

struct FileFacts {
  bool directory = false;
  bool reparse_point = false;  // a symbolic link (or anything else that redirects)
  bool disk_file = false;      // a regular file
  std::uint64_t size = 0;
};

class FileSecurity {
 public:
  virtual ~FileSecurity() = default;
  // The current user's security identifier as text, stable across runs ("S-1-5-21-...").
  virtual SysResult<std::string> user_sid() = 0;
  // Opens an existing object for reading without following a link at the last component.
  // Missing: code 2 (3 when a parent is missing or not a directory).
  virtual SysResult<base::UniqueFd> open_object(const std::filesystem::path& path) = 0;
  virtual SysResult<FileFacts> facts(int fd) = 0;
  // The owner's identifier; std::nullopt when the object has no owner.
  virtual SysResult<std::optional<std::string>> owner_sid(int fd) = 0;
  // Changing to another account's owner without the right fails with code 5.
  virtual SysStatus set_owner(int fd, std::string_view sid) = 0;
  // Access for the owner alone (0600 files, 0700 directories); nothing inherited.
  virtual SysStatus restrict_to_owner(int fd) = 0;
  // Creates a new owner-only file for writing; code 183 when it exists (a link included).
  virtual SysResult<base::UniqueFd> create_owner_only_file(const std::filesystem::path& path) = 0;
};

#ifdef _WIN32
// The system's own security: the process token, security descriptors and handles opened
// without following links.
std::unique_ptr<FileSecurity> make_windows_file_security();
#else
// Security identifiers for Linux accounts: root is "S-1-5-18" (SYSTEM); others are
// "S-1-5-21-<three numbers from the machine id>-<uid>".
std::string sid_for_uid(std::uint32_t uid);
std::optional<std::uint32_t> uid_for_sid(std::string_view sid);

class LinuxFileSecurity final : public FileSecurity {
 public:
  SysResult<std::string> user_sid() override;
  SysResult<base::UniqueFd> open_object(const std::filesystem::path& path) override;
  SysResult<FileFacts> facts(int fd) override;
  SysResult<std::optional<std::string>> owner_sid(int fd) override;
  SysStatus set_owner(int fd, std::string_view sid) override;
  SysStatus restrict_to_owner(int fd) override;
  SysResult<base::UniqueFd> create_owner_only_file(const std::filesystem::path& path) override;

  // Test hooks. A marked object reports `foreign_sid()` as its owner until ownership is taken
  // with set_owner (refused with code 5 while `deny_take_ownership` is set).
  SysStatus mark_foreign_owner_for_testing(const std::filesystem::path& path);
  bool deny_take_ownership = false;
  static std::string foreign_sid();

 private:
  std::set<std::pair<std::uint64_t, std::uint64_t>> foreign_;  // (device, inode)
};
#endif

}  // namespace platform
