#pragma once
// Exclusive file locks and named mutexes.
//
// A file lock belongs to the open handle, not to the process: a second acquire of the same file
// fails even inside the process that holds the first (flock, not record locks). A named mutex
// exists while some handle to it is open; `Global\Name` and `Local\Name` are separate namespaces.
#include <filesystem>
#include <memory>
#include <string>
#include <string_view>

#include "base/result.h"
#include "platform/paths.h"
#include "platform/sys_error.h"

namespace platform {

// An open, locked file or a held mutex; released when destroyed.
class LockHandle {
 public:
  virtual ~LockHandle() = default;
};

struct LockFailure {
  enum class Kind {
    kInvalidPath,  // the path is a directory or a link
    kOpenFailed,   // the file could not be opened or created
    kBusy,         // another handle holds the lock
  };
  Kind kind;
  SysError error;
};

class Locks {
 public:
  virtual ~Locks() = default;
  // Opens (creating when missing, never truncating) and locks the whole file exclusively, failing
  // at once when another handle holds it.
  virtual std::expected<std::unique_ptr<LockHandle>, LockFailure> try_lock_exclusive(
      const std::filesystem::path& path) = 0;
  // Opens an existing named mutex; fails with code 2 (win::kFileNotFound) when none exists.
  virtual SysResult<std::unique_ptr<LockHandle>> open_named_mutex(std::string_view name) = 0;
  // Creates (or opens) a named mutex and holds it until the handle is dropped.
  virtual SysResult<std::unique_ptr<LockHandle>> create_named_mutex(std::string_view name) = 0;
};

// flock on files; named mutexes as held files under `<runtime_dir>/objects/<namespace>/`.
std::unique_ptr<Locks> make_linux_locks(const Paths& paths);

#ifdef _WIN32
// LockFileEx on files; named mutexes as the kernel's own objects.
std::unique_ptr<Locks> make_windows_locks();
#endif

// Splits "Global\Name" into its namespace ("Global", "Local" when none is given) and name;
// refuses empty names and names with separators.
SysResult<std::pair<std::string, std::string>> split_mutex_name(std::string_view name);

}  // namespace platform
