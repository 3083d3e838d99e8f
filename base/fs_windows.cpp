// The descriptor helpers of base/fs.h on Windows: a descriptor is a C runtime one standing for a
// handle (base/win32.h), so reads and writes go through the runtime's low-level I/O and what the
// runtime cannot say (positioned reads, pending pipe data, flushing) through the handle.
#include "base/fs.h"

#include <fcntl.h>
#include <io.h>
#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstring>

#include <fmt/format.h>

#include "base/win32.h"

namespace base {

void UniqueFd::reset(int fd) {
  if (fd_ >= 0) ::_close(fd_);
  fd_ = fd;
}

std::string errno_text(int err) {
  char buf[256];
  if (::strerror_s(buf, sizeof buf, err) != 0) return fmt::format("error {}", err);
  return buf;
}

namespace {
// The runtime's reads and writes take an unsigned int count.
unsigned int io_chunk(std::size_t size) { return static_cast<unsigned int>(std::min<std::size_t>(size, INT_MAX)); }
}  // namespace

Status write_all(int fd, std::string_view data) {
  while (!data.empty()) {
    int n = ::_write(fd, data.data(), io_chunk(data.size()));
    if (n < 0) {
      if (errno == EINTR) continue;
      return fail(fmt::format("write failed: {}", errno_text(errno)));
    }
    data.remove_prefix(static_cast<std::size_t>(n));
  }
  return {};
}

Result<std::string> read_all(int fd, std::size_t max_bytes) {
  std::string out;
  struct _stat64 st {};
  if (::_fstat64(fd, &st) == 0 && (st.st_mode & _S_IFREG) != 0 && st.st_size > 0)
    out.reserve(std::min(static_cast<std::size_t>(st.st_size), max_bytes) + 1);
  char buf[16384];
  for (;;) {
    int n = ::_read(fd, buf, sizeof buf);
    if (n < 0) {
      if (errno == EINTR) continue;
      return fail(fmt::format("read failed: {}", errno_text(errno)));
    }
    if (n == 0) return out;
    if (out.size() + static_cast<std::size_t>(n) > max_bytes)
      return fail(fmt::format("file is larger than {} bytes", max_bytes));
    out.append(buf, static_cast<std::size_t>(n));
  }
}

Result<std::size_t> read_at(int fd, void* out, std::size_t size, std::uint64_t offset) {
  HANDLE h = win::handle_of(fd);
  if (h == INVALID_HANDLE_VALUE) return fail(errno_text(EBADF));
  // A synchronous handle's positioned read moves the file pointer to the read's end, which pread
  // does not: the position is put back so a caller mixing read_at with plain reads sees none of it.
  LARGE_INTEGER before{};
  const bool seekable = ::SetFilePointerEx(h, LARGE_INTEGER{}, &before, FILE_CURRENT) != 0;
  OVERLAPPED at{};
  at.Offset = static_cast<DWORD>(offset);
  at.OffsetHigh = static_cast<DWORD>(offset >> 32);
  DWORD n = 0;
  const BOOL ok = ::ReadFile(h, out, static_cast<DWORD>(std::min<std::size_t>(size, MAXDWORD)), &n, &at);
  const DWORD error = ok ? ERROR_SUCCESS : ::GetLastError();
  if (seekable) ::SetFilePointerEx(h, before, nullptr, FILE_BEGIN);
  if (ok || error == ERROR_HANDLE_EOF) return static_cast<std::size_t>(n);
  return fail(win::message(error));
}

bool sync_fd(int fd) {
  HANDLE h = win::handle_of(fd);
  return h != INVALID_HANDLE_VALUE && ::FlushFileBuffers(h) != 0;
}

bool has_pending_event(int fd) {
  HANDLE h = win::handle_of(fd);
  if (h == INVALID_HANDLE_VALUE) return true;
  switch (::GetFileType(h)) {
    case FILE_TYPE_PIPE: {
      DWORD available = 0;
      // A pipe whose other end is gone fails the peek (ERROR_BROKEN_PIPE): that is the hang-up.
      if (!::PeekNamedPipe(h, nullptr, 0, nullptr, &available, nullptr)) return true;
      return available > 0;
    }
    case FILE_TYPE_DISK:
      // As poll says of a regular file: always readable.
      return true;
    default:
      return ::WaitForSingleObject(h, 0) == WAIT_OBJECT_0;
  }
}

void write_pipe_while_read(int fd, std::string_view data) {
  // No signal on Windows: a pipe whose reader is gone fails the write (ERROR_NO_DATA).
  while (!data.empty()) {
    int n = ::_write(fd, data.data(), io_chunk(data.size()));
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    data.remove_prefix(static_cast<std::size_t>(n));
  }
}

std::uint64_t current_process_id() { return ::GetCurrentProcessId(); }

std::optional<PathFacts> path_facts(const std::filesystem::path& path, bool follow_links) {
  WIN32_FILE_ATTRIBUTE_DATA data{};
  if (!::GetFileAttributesExW(path.c_str(), GetFileExInfoStandard, &data)) return std::nullopt;
  DWORD attributes = data.dwFileAttributes;
  std::uint64_t bytes = (static_cast<std::uint64_t>(data.nFileSizeHigh) << 32) | data.nFileSizeLow;
  // Only a name surrogate (a symbolic link, a junction) stands for another path; other reparse
  // points (cloud placeholders, deduplicated files) are the file itself.
  bool reparse = false;
  if ((attributes & FILE_ATTRIBUTE_REPARSE_POINT) != 0) {
    WIN32_FIND_DATAW found{};
    HANDLE search = ::FindFirstFileW(path.c_str(), &found);
    if (search == INVALID_HANDLE_VALUE) return std::nullopt;
    ::FindClose(search);
    reparse = IsReparseTagNameSurrogate(found.dwReserved0);
  }
  if (reparse && follow_links) {
    // The attributes above are the link's own; opening the path goes through it to the target.
    win::UniqueHandle target(::CreateFileW(path.c_str(), FILE_READ_ATTRIBUTES,
                                           FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
                                           OPEN_EXISTING, FILE_FLAG_BACKUP_SEMANTICS, nullptr));
    BY_HANDLE_FILE_INFORMATION info{};
    if (!target || !::GetFileInformationByHandle(target.get(), &info)) return std::nullopt;
    attributes = info.dwFileAttributes;
    bytes = (static_cast<std::uint64_t>(info.nFileSizeHigh) << 32) | info.nFileSizeLow;
  }
  PathFacts facts;
  facts.link = reparse && !follow_links;
  facts.directory = !facts.link && (attributes & FILE_ATTRIBUTE_DIRECTORY) != 0;
  facts.regular = !facts.link && !facts.directory;
  facts.bytes = facts.regular ? bytes : 0;
  // Windows has no mode: the bits the C runtime's stat reports (read for all, write unless the file
  // is read-only, search for folders).
  facts.permissions = 0444u | ((attributes & FILE_ATTRIBUTE_READONLY) ? 0u : 0222u) | (facts.directory ? 0111u : 0u);
  return facts;
}

}  // namespace base
