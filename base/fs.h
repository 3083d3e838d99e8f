#pragma once
// Small file-descriptor helpers shared by the file and process modules: an owning descriptor,
// whole writes that survive EINTR and short writes, and bounded reads.
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "base/result.h"

namespace base {

// Owns one file descriptor; closes it on destruction. Move-only.
class UniqueFd {
 public:
  UniqueFd() = default;
  explicit UniqueFd(int fd) : fd_(fd) {}
  UniqueFd(UniqueFd&& other) noexcept : fd_(std::exchange(other.fd_, -1)) {}
  UniqueFd& operator=(UniqueFd&& other) noexcept {
    if (this != &other) reset(std::exchange(other.fd_, -1));
    return *this;
  }
  UniqueFd(const UniqueFd&) = delete;
  UniqueFd& operator=(const UniqueFd&) = delete;
  ~UniqueFd() { reset(); }

  int get() const { return fd_; }
  bool valid() const { return fd_ >= 0; }
  explicit operator bool() const { return valid(); }
  int release() { return std::exchange(fd_, -1); }
  void reset(int fd = -1);

 private:
  int fd_ = -1;
};

// The text of errno `err` ("No such file or directory").
std::string errno_text(int err);

// Writes all of `data`, retrying on EINTR and short writes.
Status write_all(int fd, std::string_view data);

// Reads until end of file. More than `max_bytes` is refused (the caller decides the size that is
// plausible for the file in hand).
Result<std::string> read_all(int fd, std::size_t max_bytes);

// Reads up to `size` bytes at `offset` without moving the descriptor's position, retrying on
// EINTR. 0 at end of file; an error carries the system's text (errno_text).
Result<std::size_t> read_at(int fd, void* out, std::size_t size, std::uint64_t offset);

// Flushes `fd`'s data and metadata to disk.
bool sync_fd(int fd);

// Whether anything waits on `fd` now (bytes, a hang-up or an error); does not wait.
bool has_pending_event(int fd);

// Writes `data` to a pipe for as long as its reader takes it; a reader that is gone ends the write
// (SIGPIPE is blocked on the calling thread, so it shows as EPIPE instead of ending the process).
void write_pipe_while_read(int fd, std::string_view data);

// The id of this process.
std::uint64_t current_process_id();

// What the system says about a path.
struct PathFacts {
  bool regular = false;
  bool directory = false;
  bool link = false;
  std::uint64_t bytes = 0;
  std::uint32_t permissions = 0;  // the mode's permission bits (07777)
};
// Nothing when the path cannot be looked at (missing or not reachable). `follow_links`: a link
// at the last component is looked through (stat) or looked at itself (lstat).
std::optional<PathFacts> path_facts(const std::filesystem::path& path, bool follow_links);

}  // namespace base
