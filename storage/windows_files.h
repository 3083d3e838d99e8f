#pragma once
// What the Windows file calls share (the Windows variant only): owner-only access (the process
// user's SID, a security descriptor whose protected DACL grants the owner alone, applying it to an
// open object), opening without following a link, and a held folder's path. Files and folders
// that hold private data are created owner-only from the start.
#ifndef _WIN32
#error "storage/windows_files.h is for the Windows variant only"
#endif

#include <windows.h>

#include <cstdint>
#include <expected>
#include <filesystem>
#include <memory>
#include <string>
#include <string_view>

#include "base/win32.h"

namespace storage::win {

// Frees what the security functions allocate with LocalAlloc.
struct LocalFreer {
  void operator()(void* p) const { ::LocalFree(p); }
};
using LocalPtr = std::unique_ptr<void, LocalFreer>;

// Failures carry the system's error code.
template <class T>
using Coded = std::expected<T, DWORD>;

// The SID of the process's user as text ("S-1-5-21-...").
Coded<std::string> process_user_sid();
// The owner of the object `h` refers to (needs READ_CONTROL); ERROR_INVALID_SECURITY_DESCR when
// it has none.
Coded<std::string> owner_sid_of(HANDLE h);

// A descriptor owned by `sid` whose protected DACL grants `sid` full access and nobody else
// anything; a folder's entry is inherited by what is made inside it.
class OwnerOnlyDescriptor {
 public:
  static Coded<OwnerOnlyDescriptor> make(std::string_view sid, bool directory);
  // For the user of this process.
  static Coded<OwnerOnlyDescriptor> for_process_user(bool directory);

  // For CreateFileW / CreateDirectoryW: the object gets this descriptor as it is made.
  SECURITY_ATTRIBUTES* attributes() { return &attributes_; }
  PACL dacl() const;

 private:
  LocalPtr sd_;
  SECURITY_ATTRIBUTES attributes_{sizeof(SECURITY_ATTRIBUTES), nullptr, FALSE};
};

// Replaces the DACL of what `h` refers to (opened with WRITE_DAC and READ_CONTROL) by one that
// grants its owner alone, protected so nothing is inherited from the parent. A reparse point is
// refused with ERROR_ACCESS_DENIED: its access is not what guards the data.
Coded<void> restrict_to_owner(HANDLE h);

// Whether `mode` (permission bits) keeps group and others out: such files get the owner-only
// descriptor; others keep what the folder passes on.
inline bool owner_only_mode(std::uint32_t mode) { return (mode & 077) == 0; }

// The code an open that met a link at its last component fails with ("The create operation
// stopped after reaching a symbolic link.").
inline constexpr DWORD kStoppedOnLink = 681;  // ERROR_STOPPED_ON_SYMLINK

// CreateFileW on `path` without following a link at its last component: a reparse point found
// there is closed again and refused with kStoppedOnLink. Folders open too (backup semantics).
// Sharing is read, write and delete, as a POSIX open allows renaming and removing an open file.
Coded<base::win::UniqueHandle> open_handle_nofollow(const std::filesystem::path& path, DWORD access,
                                                    DWORD disposition, SECURITY_ATTRIBUTES* security = nullptr);

// The attributes of what is at `path` itself (a link is not followed); the code when there is
// nothing to look at.
Coded<DWORD> attributes_of(const std::filesystem::path& path);
// Whether a failure with `code` to find `path` means nothing is there: not found for the name or
// for a missing folder above it, not a path that runs through a file.
bool nothing_at(const std::filesystem::path& path, DWORD code);

// Renames `from` over `to` in one step, replacing what is there (a link as itself) and written
// through to disk. With POSIX semantics where the file system has them, so replacing a file that
// is open, or that another rename is replacing at the same moment, succeeds as it does on Linux.
Coded<void> rename_replacing(const std::filesystem::path& from, const std::filesystem::path& to);

// Sets errno for callers of the POSIX-shaped calls from a Windows error code.
void set_errno_from(DWORD code);

// The path of the folder held open as `dir_fd`, where it is now.
Coded<std::filesystem::path> held_folder_path(int dir_fd);

}  // namespace storage::win
