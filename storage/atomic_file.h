#pragma once
// Files that hold settings, records, caches and secrets: replaced atomically (a temporary sibling
// in the same directory, written, flushed to disk, renamed over the old one, the directory flushed),
// opened without following links, and readable by their owner alone.
#include <sys/types.h>

#include <cstddef>
#include <filesystem>
#include <functional>
#include <string>
#include <string_view>

#include "base/fs.h"
#include "base/result.h"

namespace storage {

inline constexpr mode_t kOwnerOnlyFileMode = 0600;
inline constexpr mode_t kOwnerOnlyDirMode = 0700;
inline constexpr std::size_t kDefaultReadLimitBytes = 64 * 1024 * 1024;

// Replaces `path` with `data` atomically: a reader sees the old content or the new, never a mix,
// and a failure at any step leaves the old file as it was and no temporary behind. A link at
// `path` is refused rather than replaced.
base::Status write_file_atomic(const std::filesystem::path& path, std::string_view data,
                         mode_t mode = kOwnerOnlyFileMode);

// The replace behind write_file_atomic without its look at what `path` is now: whatever entry
// stands there (a link included) is replaced by the rename, never written through. A failure
// names the step that failed (`renaming`) and the system's reason.
struct ReplaceFailure {
  bool renaming = false;
  std::string reason;
};
std::expected<void, ReplaceFailure> replace_file_atomic(const std::filesystem::path& path, std::string_view data,
                                                        mode_t mode = kOwnerOnlyFileMode);

// The name every temporary sibling of a replace of `path` begins with (".name.tmp-").
std::string atomic_write_temp_prefix(const std::filesystem::path& path);

// Removes the temporary siblings that replaces of `path` left behind when their process died
// before the rename. Only for a caller that knows no replace of `path` is under way: it holds the
// file's own lock, or it is the file's only writer and has not begun writing.
base::Status remove_atomic_write_leftovers(const std::filesystem::path& path);

// Reads a whole file without following a link at its last component.
// A missing file fails with a text that names it; `is_missing` tells that case apart.
base::Result<std::string> read_file_nofollow(const std::filesystem::path& path,
                                       std::size_t max_bytes = kDefaultReadLimitBytes);

// Reads at most `max_bytes` + 1 bytes of a file without following a link at its last component:
// a caller that gets more than `max_bytes` knows the file is over its limit, whatever its size
// was a moment before.
base::Result<std::string> read_prefix_nofollow(const std::filesystem::path& path, std::uint64_t max_bytes);

// Opens with O_NOFOLLOW | O_CLOEXEC added to `flags`. A link fails with
// "refusing to follow a link: <path>".
base::Result<base::UniqueFd> open_nofollow(const std::filesystem::path& path, int flags, mode_t mode = kOwnerOnlyFileMode);

// True when `error` came from a file that does not exist.
bool is_missing(const base::Error& error);

// Creates `dir` and its missing parents with owner-only mode (the ones it creates). An existing
// `dir` must be a directory, not a link to one.
base::Status create_private_dirs(const std::filesystem::path& dir);

// Sets owner-only mode (0600 for files, 0700 for directories) on `path` without following a link.
base::Status make_owner_only(const std::filesystem::path& path);

// Test hook: called with the step name ("write", "sync", "rename") before that step of every
// atomic replace, and before each step of a private-cache write ("create" too) whose store sets no
// hook of its own; a failure it returns aborts the write there. Empty to clear.
using AtomicWriteHook = std::function<base::Status(std::string_view step)>;
void set_atomic_write_hook_for_testing(AtomicWriteHook hook);
// Runs that hook for `step` (the replace's own call); success when none is set.
base::Status run_atomic_write_hook(std::string_view step);

}  // namespace storage
