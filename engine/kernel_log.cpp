/*
 * Writes the kernel's output to a size-limited log and remembers where the current run's part of a
 * log begins. start_log_pump starts one thread for each of the two pipes, and both write through
 * one mutex into one LogFile, which rotates itself when a chunk would pass the cap. Separately,
 * LogOffsets maps a log path to an offset and a file stamp; register_kernel_log fills it and
 * log_read_offset asks it where reading should begin.
 */
#include "engine/kernel_log.h"

#include <array>
#include <cerrno>
#include <string>
#include <system_error>

#include <fmt/format.h>

#include "storage/atomic_file.h"

namespace engine {

base::Result<LogFile> LogFile::open(const std::filesystem::path& path, std::uint64_t cap) {
  auto fd = TRY(storage::open_nofollow(path, storage::open_flags(storage::OpenFor::kAppending)));
  auto facts = TRY(storage::open_file_facts(fd.get()));
  // Counting starts at the bytes already in the file, so the cap covers output from earlier runs
  // too.
  return LogFile(path, std::move(fd), facts.bytes, cap);
}

std::filesystem::path LogFile::rotated_path(int n) const {
  return path_.parent_path() / fmt::format("runtime.{}.log", n);
}

// Works from the oldest file to the newest: 2 is deleted, 1 becomes 2, the current log becomes 1.
// Any other order would overwrite a file still to be moved.
base::Status LogFile::rotate() {
  std::error_code ec;
  const auto second = rotated_path(2);
  const auto first = rotated_path(1);
  // symlink_status looks at the link itself, so a dangling link in this place is found and removed
  // as well.
  if (std::filesystem::exists(std::filesystem::symlink_status(second, ec))) {
    if (!std::filesystem::remove(second, ec)) return base::fail(ec.message());
  }
  if (std::filesystem::exists(std::filesystem::symlink_status(first, ec))) {
    std::filesystem::rename(first, second, ec);
    if (ec) return base::fail(ec.message());
  }
  std::filesystem::rename(path_, first, ec);
  if (ec) return base::fail(ec.message());
  auto fresh = TRY(open(path_, cap_));
  // Until this assignment the old descriptor still refers to the file now renamed to 1.
  fd_ = std::move(fresh.fd_);
  size_ = 0;
  return {};
}

base::Status LogFile::write(std::string_view chunk) {
  // With a cap of 100 and 90 bytes written, a chunk of 20 rotates first and leaves the size at 20.
  // Chunks are never split, so one larger than the cap goes whole into a fresh file.
  if (size_ + chunk.size() > cap_) TRY_STATUS(rotate());
  TRY_STATUS(base::write_all(fd_.get(), chunk));
  size_ += chunk.size();
  return {};
}

base::Status ensure_log_file(const std::filesystem::path& path) {
  TRY(LogFile::open(path, kRuntimeLogCapBytes));
  return {};
}

namespace {

// The mutex covers the write and the size count together, since a rotation by one pump replaces
// the descriptor the other uses.
struct SharedLog {
  explicit SharedLog(LogFile f) : file(std::move(f)) {}
  std::mutex mutex;
  LogFile file;
};

void pump_log_pipe(std::shared_ptr<SharedLog> log, base::UniqueFd pipe) {
  std::array<char, kLogPumpBufferBytes> buffer;
  for (;;) {
    auto n = storage::read_some(pipe.get(), buffer.data(), buffer.size());
    if (!n || *n == 0) break;
    // Taken only after the read, so a pump waiting on a quiet pipe does not hold up the other.
    std::lock_guard lock(log->mutex);
    // A lost chunk is the lesser harm: the kernel must never stall on its own output.
    (void)log->file.write(std::string_view(buffer.data(), *n));
  }
}

}  // namespace

std::thread start_thread(std::function<void()> body) { return std::thread(std::move(body)); }

base::Status start_log_pump(base::UniqueFd stdout_pipe, base::UniqueFd stderr_pipe, const std::filesystem::path& path,
                            std::vector<std::thread>& threads, const StartThread& start) {
  auto file = LogFile::open(path, kRuntimeLogCapBytes);
  if (!file) return std::unexpected(file.error());  // the pipes close with their handles
  auto log = std::make_shared<SharedLog>(std::move(*file));
  // A thread that cannot be created is an error of this start, never a joinable thread left to
  // a destructor during unwinding (which would end the process).
  for (base::UniqueFd* pipe : {&stdout_pipe, &stderr_pipe}) {
    try {
      // std::function needs a callable that can be copied, and the descriptor can only be moved,
      // hence the shared holder.
      auto shared_pipe = std::make_shared<base::UniqueFd>(std::move(*pipe));
      threads.push_back(start([log, shared_pipe] { pump_log_pipe(log, std::move(*shared_pipe)); }));
    } catch (const std::system_error& e) {
      // If the second start fails, the first thread is already in `threads` and remains the
      // caller's to join.
      return base::fail(e.what());
    }
  }
  return {};
}

std::optional<LogStamp> read_log_stamp(const std::filesystem::path& path) { return storage::file_identity(path); }

// Marks the present end of the file as the start of the new run. A file that does not exist yet
// gets offset 0 and no stamp.
void LogOffsets::register_log(const std::filesystem::path& path) {
  Entry entry;
  if (auto facts = base::path_facts(path, /*follow_links=*/false)) {
    entry.offset = facts->bytes;
    entry.stamp = read_log_stamp(path);
  }
  std::lock_guard lock(mutex_);
  entries_[path] = entry;
}

std::uint64_t LogOffsets::read_offset(const std::filesystem::path& path, std::uint64_t size) {
  std::lock_guard lock(mutex_);
  auto stamp = read_log_stamp(path);
  auto [it, added] = entries_.try_emplace(path, Entry{0, stamp});
  if (added) return 0;
  // Registered at 500 bytes, a log now at 800 with the same stamp is read from 500. If it has
  // shrunk to 200 or is another file, the entry is reset and reading starts at 0 from then on.
  if (size >= it->second.offset && stamp == it->second.stamp) return it->second.offset;
  it->second = Entry{0, stamp};
  return 0;
}

namespace {

std::mutex registry_mutex;
std::unique_ptr<LogOffsets> registry;

// The table is never replaced once made, so the pointer stays usable after the lock is released.
// Its entries have their own mutex.
LogOffsets* offsets(bool create) {
  std::lock_guard lock(registry_mutex);
  if (!registry && create) registry = std::make_unique<LogOffsets>();
  return registry.get();
}

}  // namespace

void register_kernel_log(const std::filesystem::path& path) { offsets(true)->register_log(path); }

std::uint64_t log_read_offset(const std::filesystem::path& path, std::uint64_t size) {
  // Asking does not create the table; before the first registration the answer is simply 0.
  LogOffsets* table = offsets(false);
  return table ? table->read_offset(path, size) : 0;
}

}  // namespace engine
