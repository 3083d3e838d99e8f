#pragma once
// File security over real files with injected answers: objects reported as owned by another
// account, taking ownership refused (both on Linux, where no second account is at hand), and
// open failures with a chosen Windows code per path.
#include <map>
#include <string>

#include "platform/file_security.h"

namespace platform {

class FakeFileSecurity final : public FileSecurity {
 public:
  SysResult<std::string> user_sid() override {
    if (sid_error) return sys_fail(*sid_error);
    return real().user_sid();
  }
  SysResult<base::UniqueFd> open_object(const std::filesystem::path& path) override {
    if (auto it = open_errors.find(path.string()); it != open_errors.end()) return sys_fail(it->second);
    return real().open_object(path);
  }
  SysResult<FileFacts> facts(int fd) override { return real().facts(fd); }
  SysResult<std::optional<std::string>> owner_sid(int fd) override { return real().owner_sid(fd); }
  SysStatus set_owner(int fd, std::string_view sid) override {
    if (set_owner_error) return sys_fail(*set_owner_error);
    return real().set_owner(fd, sid);
  }
  SysStatus restrict_to_owner(int fd) override { return real().restrict_to_owner(fd); }
  SysResult<base::UniqueFd> create_owner_only_file(const std::filesystem::path& path) override {
    return real().create_owner_only_file(path);
  }

#ifndef _WIN32
  // The object at `path` reports LinuxFileSecurity::foreign_sid() as its owner until taken over.
  SysStatus mark_foreign(const std::filesystem::path& path) { return real_.mark_foreign_owner_for_testing(path); }
  void deny_take_ownership(bool deny) { real_.deny_take_ownership = deny; }
#endif

  std::map<std::string, std::uint32_t> open_errors;
  std::optional<std::uint32_t> set_owner_error;
  std::optional<std::uint32_t> sid_error;

 private:
#ifdef _WIN32
  FileSecurity& real() { return *real_; }
  std::unique_ptr<FileSecurity> real_ = make_windows_file_security();
#else
  FileSecurity& real() { return real_; }
  LinuxFileSecurity real_;
#endif
};

}  // namespace platform
