#pragma once
// The kernel's log files: a locally started kernel's standard output and error appended to
// `runtime.log` in its work directory, kept to 1 MiB by rotating into runtime.1.log and
// runtime.2.log beside it; and the offsets from which the logs command shows each file, so that
// a client start hides what earlier sessions wrote until the file is replaced.
#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

#include "base/fs.h"
#include "storage/files.h"
#include "base/result.h"
#include "engine/constants.h"

namespace engine {

class LogFile {
 public:
  // Opens in append mode (created when missing, not through a link); the size is the file's.
  static base::Result<LogFile> open(const std::filesystem::path& path, std::uint64_t cap);

  // Appends `chunk`, first rotating when it would take the file past the cap. A failed step
  // loses the chunk and leaves the current file in use.
  base::Status write(std::string_view chunk);

  const std::filesystem::path& path() const { return path_; }
  std::uint64_t size() const { return size_; }
  std::uint64_t cap() const { return cap_; }
  // "runtime.<n>.log" in the log's directory.
  std::filesystem::path rotated_path(int n) const;

 private:
  LogFile(std::filesystem::path path, base::UniqueFd fd, std::uint64_t size, std::uint64_t cap)
      : path_(std::move(path)), fd_(std::move(fd)), size_(size), cap_(cap) {}
  base::Status rotate();

  std::filesystem::path path_;
  base::UniqueFd fd_;
  std::uint64_t size_ = 0;
  std::uint64_t cap_ = 0;
};

// Creates the log (with the 1 MiB cap) and closes it again.
base::Status ensure_log_file(const std::filesystem::path& path);

// Starts a thread the way std::thread does (tests make it fail, as the system may).
using StartThread = std::function<std::thread(std::function<void()>)>;
std::thread start_thread(std::function<void()> body);

// Two threads, each copying one of the kernel's pipes into the log as the bytes come; they end
// when the kernel closes its pipes. Each thread that starts is appended to `threads`. When the
// log cannot be opened both pipes are closed; when the second thread cannot be started the first
// stays in `threads` and keeps reading until the kernel's pipe closes, so the caller ends the
// kernel and then joins it.
base::Status start_log_pump(base::UniqueFd stdout_pipe, base::UniqueFd stderr_pipe, const std::filesystem::path& path,
                            std::vector<std::thread>& threads, const StartThread& start = start_thread);

// The file's identity for telling a replaced file from the one registered: its creation time
// where the file system keeps one, and its inode.
using LogStamp = storage::FileIdentity;
std::optional<LogStamp> read_log_stamp(const std::filesystem::path& path);

// The process-wide table of log read offsets.
class LogOffsets {
 public:
  // Registers `path` with its current size as the offset, or 0 when it does not exist.
  void register_log(const std::filesystem::path& path);
  // The offset from which to show a file now `size` bytes long: the registered one while the
  // file is the same and not shorter, else 0 from then on.
  std::uint64_t read_offset(const std::filesystem::path& path, std::uint64_t size);

 private:
  struct Entry {
    std::uint64_t offset = 0;
    std::optional<LogStamp> stamp;
  };
  std::mutex mutex_;
  std::map<std::filesystem::path, Entry> entries_;
};

// Created by the first registration; before that every lookup answers 0.
void register_kernel_log(const std::filesystem::path& path);
std::uint64_t log_read_offset(const std::filesystem::path& path, std::uint64_t size);

}  // namespace engine
