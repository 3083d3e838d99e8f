#pragma once
// Failures of the platform facilities, in the vocabulary the client's callers expect: a Windows
// error code (ERROR_FILE_NOT_FOUND is 2, ERROR_ACCESS_DENIED is 5, ...) with the system's message.
// Callers match on the code (2 means "not found", 5 means "access denied") and show `text()`.
#include <cstdint>
#include <expected>
#include <string>
#include <utility>

#include "base/result.h"

namespace platform {

namespace win {
inline constexpr std::uint32_t kFileNotFound = 2;
inline constexpr std::uint32_t kPathNotFound = 3;
inline constexpr std::uint32_t kAccessDenied = 5;
inline constexpr std::uint32_t kInvalidHandle = 6;
inline constexpr std::uint32_t kLockViolation = 33;
inline constexpr std::uint32_t kInvalidParameter = 87;
inline constexpr std::uint32_t kBrokenPipe = 109;
inline constexpr std::uint32_t kAlreadyExists = 183;
inline constexpr std::uint32_t kPipeBusy = 231;
inline constexpr std::uint32_t kNoData = 232;
inline constexpr std::uint32_t kOperationAborted = 995;
inline constexpr std::uint32_t kBadDb = 1009;
inline constexpr std::uint32_t kServiceDoesNotExist = 1060;
inline constexpr std::uint32_t kServiceExists = 1073;
inline constexpr std::uint32_t kCancelled = 1223;
inline constexpr std::uint32_t kTimeout = 1460;
inline constexpr std::uint32_t kNotAReparsePoint = 4390;
// Codes for Linux failures with no Windows counterpart: the errno with the customer bit set.
inline constexpr std::uint32_t kErrnoBase = 0x20000000;
}  // namespace win

struct SysError {
  std::uint32_t code = 0;
  std::string message;  // the system's own message, e.g. "Access is denied."

  // The display text, e.g. "Access is denied. (os error 5)".
  std::string text() const;
  base::Error to_error() const { return base::Error(text()); }
  bool operator==(const SysError&) const = default;
};

template <class T>
using SysResult = std::expected<T, SysError>;
using SysStatus = std::expected<void, SysError>;

// The message Windows gives for `code` (the ones this layer produces).
std::string windows_message(std::uint32_t code);
SysError sys_error(std::uint32_t code);
// The Windows counterpart of an errno value.
SysError from_errno(int err);
inline std::unexpected<SysError> sys_fail(std::uint32_t code) { return std::unexpected(sys_error(code)); }
inline std::unexpected<SysError> errno_fail(int err) { return std::unexpected(from_errno(err)); }

}  // namespace platform
