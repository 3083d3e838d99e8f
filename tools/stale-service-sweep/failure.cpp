/*
 * Translates numbers into what the tool reports: status codes into fixed English sentences, and
 * errno values into status codes. Both switches have a default, so every input gives a result.
 */
#include "tools/stale-service-sweep/failure.h"

#include <cerrno>
#include <cstdio>

namespace sweep {

std::string describe_status(std::uint32_t code) {
  switch (code) {
    case win::kAccessDenied: return "Access is denied.";
    case win::kInvalidHandle: return "The handle is invalid.";
    case win::kLockViolation:
      return "The process cannot access the file because another process has locked a portion of the file.";
    case win::kInvalidParameter: return "The parameter is incorrect.";
    case win::kBadDb: return "The configuration registry database is corrupt.";
    case win::kServiceDoesNotExist: return "The specified service does not exist as an installed service.";
    case win::kServiceCannotAcceptControl: return "The service cannot accept control messages at this time.";
    case win::kServiceNotActive: return "The service has not been started.";
    case win::kServiceMarkedForDelete: return "The specified service has been marked for deletion.";
    case win::kFwpFilterNotFound: return "The filter does not exist.";
    case win::kFwpNoTxnInProgress: return "The call must be made from within an explicit transaction.";
    case win::kFwpTxnInProgress: return "The call is not allowed from within an explicit transaction.";
    case win::kFwpTimeout: return "The call timed out while waiting to acquire the transaction lock.";
    case win::kFwpInvalidEnumerator: return "The enumerator is not valid.";
    default: {
      char buf[48];
      // Code 2, for example, gives "Unknown error 0x00000002.", which is 25 characters and the
      // fixed length of this text, so the buffer has room to spare.
      std::snprintf(buf, sizeof buf, "Unknown error 0x%08X.", code);
      return buf;
    }
  }
}

// Refusals by permissions, a read-only file system or symbolic links count as denied access, and a
// lock held elsewhere as a lock violation. Everything else, ENOENT included, becomes a damaged
// database, so a caller that accepts a missing file must handle it before mapping.
std::uint32_t status_from_errno(int err) {
  switch (err) {
    case EACCES:
    case EPERM:
    case EROFS:
    case ELOOP: return win::kAccessDenied;
    case EWOULDBLOCK: return win::kLockViolation;
    default: return win::kBadDb;
  }
}

}  // namespace sweep
