#include "lines/plain_file.h"

#include <fcntl.h>
#include <sys/random.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include <fmt/format.h>

#include "base/atomic_file.h"
#include "base/text.h"
#include "lines/rules_constants.h"

namespace lines {
namespace {

namespace fs = std::filesystem;

constexpr int kTempAttempts = 16;

std::string random_hex() {
  unsigned char bytes[8];
  if (::getrandom(bytes, sizeof bytes, 0) != static_cast<ssize_t>(sizeof bytes)) {
    return fmt::format("{}", ::getpid());
  }
  std::string out;
  for (unsigned char b : bytes) out += fmt::format("{:02x}", b);
  return out;
}

void flush_dir(const fs::path& dir) {
  base::UniqueFd fd(::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (fd) (void)::fsync(fd.get());
}

}  // namespace

base::Status write_plain_file(const fs::path& path, std::string_view text, std::string_view rename_failed_text) {
  if (base::text::trim(text).empty()) return base::fail(std::string(kPlainFileRequiredText));
  if (text.size() > kPlainFileMaxBytes) return base::fail(std::string(kPlainFileTooLargeText));

  const fs::path dir = path.has_parent_path() ? path.parent_path() : fs::path(".");
  fs::path tmp;
  base::UniqueFd fd;
  for (int i = 0; i < kTempAttempts && !fd; ++i) {
    tmp = dir / fmt::format("{}.{}.tmp", path.filename().string(), random_hex());
    fd.reset(::open(tmp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, base::kOwnerOnlyFileMode));
    if (!fd && errno != EEXIST) return base::fail(base::errno_text(errno));
  }
  if (!fd) return base::fail(base::errno_text(EEXIST));

  auto written = [&]() -> base::Status {
    if (::fchmod(fd.get(), base::kOwnerOnlyFileMode) != 0) return base::fail(base::errno_text(errno));
    TRY_STATUS(base::write_all(fd.get(), text));
    if (::fsync(fd.get()) != 0) return base::fail(base::errno_text(errno));
    return {};
  }();
  fd.reset();
  if (!written) {
    (void)::unlink(tmp.c_str());
    return written;
  }
  // rename() replaces a link at `path` itself; it never writes through it.
  if (::rename(tmp.c_str(), path.c_str()) != 0) {
    (void)::unlink(tmp.c_str());
    return base::fail(std::string(rename_failed_text));
  }
  flush_dir(dir);
  return {};
}

}  // namespace lines
