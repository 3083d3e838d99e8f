#pragma once
// File calls beyond the whole-file reads and atomic replaces of atomic_file.h: open flags by
// purpose, a descriptor's size and type, reads, renames and removals, files inside a directory
// held open, and a file's identity for telling a replaced file from the one seen before.
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>

#include "base/fs.h"
#include "base/result.h"

namespace storage {

// What a file is opened for, as open flags for storage::open_nofollow.
enum class OpenFor {
  kAppending,    // write only, appending, created when missing
  kReplacing,    // write only, created when missing, emptied when present
  kReading,      // read only, never hanging on a FIFO put in a file's place
  kCreatingNew,  // write only, created, failing when anything is at the name
};
int open_flags(OpenFor purpose);

// Opens `path` for reading, close-on-exec. Without `follow_links` a link at the last component
// fails (ELOOP); `nonblocking` keeps a FIFO put in a file's place from hanging the open. On a
// failure errno is as the system left it.
base::UniqueFd open_for_reading(const std::filesystem::path& path, bool follow_links, bool nonblocking);

// Clears O_NONBLOCK on `fd` (best effort).
void set_blocking(int fd);

// Sets the permission bits of what `fd` refers to.
bool set_mode(int fd, std::uint32_t mode);

// Renames `from` over `to` in one step; links `to` to `from`'s file, failing when `to` exists.
bool rename_file(const std::filesystem::path& from, const std::filesystem::path& to);
bool link_file(const std::filesystem::path& from, const std::filesystem::path& to);

// Removes the file at `path` (never a directory). A missing file counts as removed; another
// failure carries the system's text.
base::Status remove_file(const std::filesystem::path& path);

// Flushes the directory entry list of `dir` to disk (best effort): only durability after a power
// loss depends on it, a rename or link in it is visible already.
void flush_directory(const std::filesystem::path& dir);

// Whether nothing at all is at `path` (not following a link at its last component); a path that
// cannot be looked at for another reason is not called missing.
bool path_missing(const std::filesystem::path& path);

// What is at a name, not following a link at its last component.
enum class EntryKind { kMissing, kLink, kDirectory, kFile, kOther, kUnknown };
EntryKind entry_kind(const std::filesystem::path& path);
EntryKind entry_kind_in_dir(int dir_fd, const std::string& name);

// Opens the directory at `path` for the *_in_dir calls; a link at its last component fails.
base::UniqueFd open_directory_nofollow(const std::filesystem::path& path);
// The same where the directory may be reached through a link.
base::UniqueFd open_directory(const std::filesystem::path& path);

// Flushes the file's content to disk; false when the system refuses.
bool flush_file(int fd);

// Files inside a directory held open as `dir_fd`, so a directory swapped for a link on the way
// cannot redirect them. Opening for reading does not follow a link and cannot hang on a FIFO;
// errno is as the system left it on a failure.
base::UniqueFd open_in_dir_for_reading(int dir_fd, const std::string& name);
// Creates `name`, failing when anything is there already.
base::UniqueFd create_new_in_dir(int dir_fd, const std::string& name, std::uint32_t mode);
// The folder `name` inside `dir_fd`, made owner-only when missing; a link there fails.
base::UniqueFd open_or_create_dir_in_dir(int dir_fd, const std::string& name);
// A new folder under `parent` named `prefix` and six random characters, readable by its owner
// only; never one that existed before. Fails with the system's text.
base::Result<std::filesystem::path> create_fresh_private_dir(const std::filesystem::path& parent, const std::string& prefix);
bool rename_in_dir(int dir_fd, const std::string& from, const std::string& to);
// Links `to` to `from`'s file, failing when anything (a link included) is at `to`.
bool link_in_dir(int dir_fd, const std::string& from, const std::string& to);
// A missing file counts as removed; another failure carries the system's text.
base::Status remove_in_dir(int dir_fd, const std::string& name);

// The type and size of what `fd` refers to; the error carries the system's text.
struct OpenFileFacts {
  bool regular = false;
  std::uint64_t bytes = 0;
};
base::Result<OpenFileFacts> open_file_facts(int fd);

// Reads up to `size` bytes at the descriptor's position, retrying on EINTR. 0 at end of file;
// the error carries the system's text.
base::Result<std::size_t> read_some(int fd, void* out, std::size_t size);

// A file's identity, not following a link at its last component: its device and inode, and its
// creation time where the file system keeps one.
struct FileIdentity {
  std::optional<std::int64_t> created_ns;
  std::uint64_t device = 0;
  std::uint64_t inode = 0;
  bool operator==(const FileIdentity&) const = default;
};
std::optional<FileIdentity> file_identity(const std::filesystem::path& path);

}  // namespace storage
