#include "platform/sys_error.h"

#include <cerrno>

#include <fmt/format.h>

#include "base/fs.h"
#ifdef _WIN32
#include "base/win32.h"
#endif

namespace platform {

std::string SysError::text() const { return fmt::format("{} (os error {})", message, code); }

std::string windows_message(std::uint32_t code) {
  switch (code) {
    case win::kFileNotFound: return "The system cannot find the file specified.";
    case win::kPathNotFound: return "The system cannot find the path specified.";
    case win::kAccessDenied: return "Access is denied.";
    case win::kInvalidHandle: return "The handle is invalid.";
    case win::kLockViolation:
      return "The process cannot access the file because another process has locked a portion of the file.";
    case win::kInvalidParameter: return "The parameter is incorrect.";
    case win::kBrokenPipe: return "The pipe has been ended.";
    case win::kAlreadyExists: return "Cannot create a file when that file already exists.";
    case win::kPipeBusy: return "All pipe instances are busy.";
    case win::kNoData: return "The pipe is being closed.";
    case win::kOperationAborted:
      return "The I/O operation has been aborted because of either a thread exit or an application request.";
    case win::kBadDb: return "The configuration registry database is corrupt.";
    case win::kServiceDoesNotExist: return "The specified service does not exist as an installed service.";
    case win::kServiceExists: return "The specified service already exists.";
    case win::kCancelled: return "The operation was canceled by the user.";
    case win::kTimeout: return "This operation returned because the timeout period expired.";
    case win::kNotAReparsePoint: return "The file or directory is not a reparse point.";
    default:
      if (code >= win::kErrnoBase) return base::errno_text(static_cast<int>(code - win::kErrnoBase));
#ifdef _WIN32
      return base::win::message(code);
#else
      return fmt::format("Unknown error {}", code);
#endif
  }
}

SysError sys_error(std::uint32_t code) { return SysError{code, windows_message(code)}; }

SysError from_errno(int err) {
  switch (err) {
    case ENOENT: return sys_error(win::kFileNotFound);
    case ENOTDIR: return sys_error(win::kPathNotFound);
    case EACCES:
    case EPERM: return sys_error(win::kAccessDenied);
    case EBADF: return sys_error(win::kInvalidHandle);
    case EWOULDBLOCK: return sys_error(win::kLockViolation);
    case EINVAL: return sys_error(win::kInvalidParameter);
    case EPIPE: return sys_error(win::kBrokenPipe);
    case EEXIST: return sys_error(win::kAlreadyExists);
    case ETIMEDOUT: return sys_error(win::kTimeout);
    default: return sys_error(win::kErrnoBase + static_cast<std::uint32_t>(err));
  }
}

}  // namespace platform
