#pragma once
// Failures as the tool reports them: a Windows status code with the system's description of it,
// or a failure of the tool's own with a fixed text. The entry writes `text` as one line.
#include <cstdint>
#include <expected>
#include <string>

namespace sweep {

namespace win {
inline constexpr std::uint32_t kSuccess = 0;
inline constexpr std::uint32_t kAccessDenied = 5;
inline constexpr std::uint32_t kInvalidHandle = 6;
inline constexpr std::uint32_t kLockViolation = 33;
inline constexpr std::uint32_t kInvalidParameter = 87;
inline constexpr std::uint32_t kBadDb = 1009;
inline constexpr std::uint32_t kServiceDoesNotExist = 1060;
inline constexpr std::uint32_t kServiceCannotAcceptControl = 1061;
inline constexpr std::uint32_t kServiceNotActive = 1062;
inline constexpr std::uint32_t kServiceMarkedForDelete = 1072;
// Status codes of the filtering engine.
inline constexpr std::uint32_t kFwpFilterNotFound = 0x80320003;
inline constexpr std::uint32_t kFwpNoTxnInProgress = 0x8032000D;
inline constexpr std::uint32_t kFwpTxnInProgress = 0x8032000E;
inline constexpr std::uint32_t kFwpTimeout = 0x80320012;
inline constexpr std::uint32_t kFwpInvalidEnumerator = 0x8032001D;
}  // namespace win

struct Failure {
  std::uint32_t code = 0;  // 0 for the tool's own failures
  std::string text;
  bool operator==(const Failure&) const = default;
};

template <class T>
using Result = std::expected<T, Failure>;
using Status = std::expected<void, Failure>;

// The system's description of a status code ("Access is denied.").
std::string describe_status(std::uint32_t code);
inline Failure windows_failure(std::uint32_t code) { return Failure{code, describe_status(code)}; }
inline std::unexpected<Failure> fail(std::uint32_t code) { return std::unexpected(windows_failure(code)); }
// The Windows counterpart of an errno value met while reading or writing machine state.
std::uint32_t status_from_errno(int err);

}  // namespace sweep
