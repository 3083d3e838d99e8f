#pragma once
// The tool's own small copies of what it needs to share the machine-state files with the client's
// platform layer: where those files live, reading one without following links, replacing one
// atomically, and the exclusive lock beside each file that serialises read-modify-write.
#include <chrono>
#include <cstddef>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "tools/stale-service-sweep/failure.h"

namespace sweep {

using EnvLookup = std::function<std::optional<std::string>(std::string_view name)>;
EnvLookup process_env();

// The platform state root: CORVANE_PLATFORM_DIR when set (a relative path fails), else
// `corvane-platform` under the user's XDG state directory. Not created here.
Result<std::filesystem::path> platform_state_root(const EnvLookup& env);

// The root must be reachable for reading and writing by this process (the stand-in for the full
// access the tool asks for); a root that does not exist yet holds nothing and passes.
Status check_state_access(const std::filesystem::path& root);

// The file's bytes, or nullopt when it does not exist. A link in its place or a file over
// `cap_bytes` fails.
Result<std::optional<std::string>> read_state_file(const std::filesystem::path& file, std::size_t cap_bytes);

// The document in a state file's text: discarded when it is not JSON or nests deeper than
// kStateFileMaxDepth.
nlohmann::json parse_state_document(std::string_view text);

// Temporary sibling, flushed, renamed over `file`, directory flushed; owner-only.
Status replace_state_file(const std::filesystem::path& file, std::string_view bytes);

// An exclusive lock on `<file>.lock` or on a lock file of its own, held while the object lives.
class FileLock {
 public:
  // Waits up to `limit`; a lock still held by another then fails with `timeout_status`.
  static Result<FileLock> acquire(const std::filesystem::path& lock_file, std::chrono::milliseconds limit,
                                  std::uint32_t timeout_status);
  FileLock(FileLock&& other) noexcept;
  FileLock& operator=(FileLock&& other) noexcept;
  FileLock(const FileLock&) = delete;
  FileLock& operator=(const FileLock&) = delete;
  ~FileLock();

 private:
  explicit FileLock(int fd) : fd_(fd) {}
  int fd_ = -1;
};

}  // namespace sweep
