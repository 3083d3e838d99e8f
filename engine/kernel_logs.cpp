#include "engine/kernel_logs.h"

#include <cerrno>
#include <mutex>

#include "base/fs.h"
#include "base/text.h"
#include "engine/engine_state.h"
#include "engine/kernel_files.h"
#include "engine/kernel_log.h"
#include "storage/files.h"

namespace engine {

namespace {

base::Error system_error(int err) { return base::Error{base::errno_text(err)}; }

}  // namespace

base::Result<std::string> read_local_kernel_log(const std::filesystem::path& path) {
  base::UniqueFd fd = storage::open_for_reading(path, /*follow_links=*/true, /*nonblocking=*/false);
  if (!fd) {
    if (errno == ENOENT) return std::string();
    return std::unexpected(system_error(errno));
  }
  const std::uint64_t size = TRY(storage::open_file_facts(fd.get())).bytes;
  const std::uint64_t remembered = log_read_offset(path, size);
  const std::uint64_t tail_start = size > kCoreLogTailBytes ? size - kCoreLogTailBytes : 0;
  const std::uint64_t start = std::max(tail_start, remembered);

  std::string bytes(kCoreLogTailBytes, '\0');
  std::size_t got = 0;
  while (got < bytes.size()) {
    const std::size_t n = TRY(base::read_at(fd.get(), bytes.data() + got, bytes.size() - got, start + got));
    if (n == 0) break;
    got += n;
  }
  bytes.resize(got);
  if (start > remembered) {
    // The read began inside a line; a partial line would only confuse.
    if (auto newline = bytes.find('\n'); newline != std::string::npos) bytes.erase(0, newline + 1);
  }
  return base::text::lossy_utf8(bytes);
}

bool hosted_session_free(tun_service::Runtime& service) {
  auto slot = service.service_session;
  std::unique_lock lock(slot->lock, std::try_to_lock);
  return lock.owns_lock() && slot->session != nullptr;
}

base::Result<std::string> read_local_core_logs(const platform::Paths& paths, const ConnectionLog& log) {
  const auto work_dir = TRY(kernel_work_dir_path(paths));
  return append_connection_log(TRY(read_local_kernel_log(work_dir / kRuntimeLogName)), log);
}

std::string append_connection_log(std::string text, const ConnectionLog& log) {
  std::string joined;
  const auto lines = log.lines();
  for (std::size_t i = 0; i < lines.size(); ++i) {
    if (i > 0) joined += '\n';
    joined += lines[i];
  }
  if (!joined.empty()) {
    if (!text.empty() && text.back() != '\n') text += '\n';
    text += joined;
  }
  return text;
}

}  // namespace engine
