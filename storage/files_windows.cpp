#include <fcntl.h>

#include <cerrno>
#include <random>

#include <fmt/format.h>

#include "storage/files.h"
#include "storage/windows_files.h"

namespace storage {
namespace {

namespace fs = std::filesystem;
using base::win::UniqueHandle;

base::UniqueFd fd_or_errno(win::Coded<UniqueHandle> h, int flags) {
  if (!h) {
    win::set_errno_from(h.error());
    return base::UniqueFd();
  }
  auto fd = base::win::fd_owning(std::move(*h), flags | _O_BINARY);
  if (!fd) errno = EMFILE;
  return fd;
}

// `name` inside the folder held as `dir_fd`; an empty path (errno set) when the folder cannot be
// named.
fs::path in_held_folder(int dir_fd, const std::string& name) {
  auto folder = win::held_folder_path(dir_fd);
  if (!folder) {
    win::set_errno_from(folder.error());
    return {};
  }
  return *folder / base::win::wide(name);
}

// For the calls that answer true or false: errno tells the reason, as on Linux.
bool succeeded(BOOL ok) {
  if (!ok) win::set_errno_from(::GetLastError());
  return ok != 0;
}

std::unexpected<base::Error> failed(DWORD code) { return base::fail(base::win::message(code)); }

}  // namespace

int open_flags(OpenFor purpose) {
  switch (purpose) {
    case OpenFor::kAppending: return _O_WRONLY | _O_APPEND | _O_CREAT;
    case OpenFor::kReplacing: return _O_WRONLY | _O_CREAT | _O_TRUNC;
    case OpenFor::kReading: return _O_RDONLY;  // no FIFOs among Windows' files
    case OpenFor::kCreatingNew: return _O_WRONLY | _O_CREAT | _O_EXCL;
  }
  return _O_RDONLY;
}

base::UniqueFd open_for_reading(const fs::path& path, bool follow_links, bool /*nonblocking: no FIFOs here*/) {
  if (follow_links) {
    UniqueHandle h(::CreateFileW(path.c_str(), GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
                                 nullptr, OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr));
    if (!h) return fd_or_errno(std::unexpected(::GetLastError()), _O_RDONLY);
    return fd_or_errno(std::move(h), _O_RDONLY);
  }
  return fd_or_errno(win::open_handle_nofollow(path, GENERIC_READ, OPEN_EXISTING), _O_RDONLY);
}

void set_blocking(int) {}

bool set_mode(int fd, std::uint32_t mode) {
  // Windows has no permission bits: an owner-only mode becomes the owner-only DACL; a wider one
  // keeps the access the folder passed on.
  if (!win::owner_only_mode(mode)) return true;
  // As fchmod does for any descriptor of the owner's: a handle of its own with the right to
  // change the access, whatever `fd` was opened for.
  UniqueHandle h(::ReOpenFile(base::win::handle_of(fd), READ_CONTROL | WRITE_DAC | FILE_READ_ATTRIBUTES,
                              FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, FILE_FLAG_BACKUP_SEMANTICS));
  if (!h) return succeeded(FALSE);
  auto restricted = win::restrict_to_owner(h.get());
  if (!restricted) win::set_errno_from(restricted.error());
  return restricted.has_value();
}

bool rename_file(const fs::path& from, const fs::path& to) {
  auto renamed = win::rename_replacing(from, to);
  if (!renamed) win::set_errno_from(renamed.error());
  return renamed.has_value();
}

bool link_file(const fs::path& from, const fs::path& to) {
  return succeeded(::CreateHardLinkW(to.c_str(), from.c_str(), nullptr));
}

base::Status remove_file(const fs::path& path) {
  if (::DeleteFileW(path.c_str())) return {};
  const DWORD err = ::GetLastError();
  if (win::nothing_at(path, err)) return {};
  return failed(err);
}

// Renames are written through (MoveFileExW with MOVEFILE_WRITE_THROUGH); a folder's entry list
// has nothing more to flush.
void flush_directory(const fs::path&) {}

bool path_missing(const fs::path& path) {
  auto attributes = win::attributes_of(path);
  return !attributes && win::nothing_at(path, attributes.error());
}

EntryKind entry_kind(const fs::path& path) {
  auto attributes = win::attributes_of(path);
  if (!attributes) return win::nothing_at(path, attributes.error()) ? EntryKind::kMissing : EntryKind::kUnknown;
  if (*attributes & FILE_ATTRIBUTE_REPARSE_POINT) return EntryKind::kLink;
  if (*attributes & FILE_ATTRIBUTE_DIRECTORY) return EntryKind::kDirectory;
  if (*attributes & FILE_ATTRIBUTE_DEVICE) return EntryKind::kOther;
  return EntryKind::kFile;
}

EntryKind entry_kind_in_dir(int dir_fd, const std::string& name) {
  auto path = in_held_folder(dir_fd, name);
  return path.empty() ? EntryKind::kUnknown : entry_kind(path);
}

base::UniqueFd open_directory_nofollow(const fs::path& path) {
  auto h = win::open_handle_nofollow(path, FILE_LIST_DIRECTORY | FILE_TRAVERSE | FILE_READ_ATTRIBUTES | SYNCHRONIZE,
                                     OPEN_EXISTING);
  if (h) {
    BY_HANDLE_FILE_INFORMATION info{};
    if (!::GetFileInformationByHandle(h->get(), &info) || !(info.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY))
      return fd_or_errno(std::unexpected(static_cast<DWORD>(ERROR_DIRECTORY)), _O_RDONLY);
  }
  return fd_or_errno(std::move(h), _O_RDONLY);
}

base::UniqueFd open_directory(const fs::path& path) {
  UniqueHandle h(::CreateFileW(path.c_str(), FILE_LIST_DIRECTORY | FILE_TRAVERSE | FILE_READ_ATTRIBUTES | SYNCHRONIZE,
                               FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr, OPEN_EXISTING,
                               FILE_FLAG_BACKUP_SEMANTICS, nullptr));
  if (!h) return fd_or_errno(std::unexpected(::GetLastError()), _O_RDONLY);
  return fd_or_errno(std::move(h), _O_RDONLY);
}

bool flush_file(int fd) { return succeeded(::FlushFileBuffers(base::win::handle_of(fd))); }

base::UniqueFd open_in_dir_for_reading(int dir_fd, const std::string& name) {
  auto path = in_held_folder(dir_fd, name);
  if (path.empty()) return base::UniqueFd();
  return open_for_reading(path, false, true);
}

base::UniqueFd create_new_in_dir(int dir_fd, const std::string& name, std::uint32_t mode) {
  auto path = in_held_folder(dir_fd, name);
  if (path.empty()) return base::UniqueFd();
  std::optional<win::OwnerOnlyDescriptor> descriptor;
  if (win::owner_only_mode(mode)) {
    auto made = win::OwnerOnlyDescriptor::for_process_user(false);
    if (!made) return fd_or_errno(std::unexpected(made.error()), _O_WRONLY);
    descriptor = std::move(*made);
  }
  // CREATE_NEW fails on any entry of that name, a link included, without following it.
  auto h = win::open_handle_nofollow(path, GENERIC_WRITE, CREATE_NEW, descriptor ? descriptor->attributes() : nullptr);
  return fd_or_errno(std::move(h), _O_WRONLY);
}

base::UniqueFd open_or_create_dir_in_dir(int dir_fd, const std::string& name) {
  auto path = in_held_folder(dir_fd, name);
  if (path.empty()) return base::UniqueFd();
  auto descriptor = win::OwnerOnlyDescriptor::for_process_user(true);
  if (!descriptor) return fd_or_errno(std::unexpected(descriptor.error()), _O_RDONLY);
  if (!::CreateDirectoryW(path.c_str(), descriptor->attributes()) && ::GetLastError() != ERROR_ALREADY_EXISTS)
    return fd_or_errno(std::unexpected(::GetLastError()), _O_RDONLY);
  return open_directory_nofollow(path);
}

base::Result<fs::path> create_fresh_private_dir(const fs::path& parent, const std::string& prefix) {
  static constexpr char kLetters[] = "abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789";
  auto descriptor = win::OwnerOnlyDescriptor::for_process_user(true);
  if (!descriptor) return failed(descriptor.error());
  std::random_device source;
  for (int attempt = 0; attempt < 100; ++attempt) {
    std::string name = prefix;
    for (int i = 0; i < 6; ++i) name += kLetters[source() % (sizeof kLetters - 1)];
    fs::path dir = parent / name;
    if (::CreateDirectoryW(dir.c_str(), descriptor->attributes())) return dir;
    if (::GetLastError() != ERROR_ALREADY_EXISTS) return failed(::GetLastError());
  }
  return base::fail("no free name for a new directory");
}

bool rename_in_dir(int dir_fd, const std::string& from, const std::string& to) {
  auto folder = win::held_folder_path(dir_fd);
  if (!folder) return false;
  return rename_file(*folder / base::win::wide(from), *folder / base::win::wide(to));
}

bool link_in_dir(int dir_fd, const std::string& from, const std::string& to) {
  auto folder = win::held_folder_path(dir_fd);
  if (!folder) return false;
  return link_file(*folder / base::win::wide(from), *folder / base::win::wide(to));
}

base::Status remove_in_dir(int dir_fd, const std::string& name) {
  auto folder = win::held_folder_path(dir_fd);
  if (!folder) return failed(folder.error());
  return remove_file(*folder / base::win::wide(name));
}

base::Result<OpenFileFacts> open_file_facts(int fd) {
  HANDLE h = base::win::handle_of(fd);
  BY_HANDLE_FILE_INFORMATION info{};
  if (!::GetFileInformationByHandle(h, &info)) return failed(::GetLastError());
  const bool regular = !(info.dwFileAttributes & (FILE_ATTRIBUTE_DIRECTORY | FILE_ATTRIBUTE_REPARSE_POINT)) &&
                       ::GetFileType(h) == FILE_TYPE_DISK;
  return OpenFileFacts{regular, (static_cast<std::uint64_t>(info.nFileSizeHigh) << 32) | info.nFileSizeLow};
}

base::Result<std::size_t> read_some(int fd, void* out, std::size_t size) {
  DWORD got = 0;
  const DWORD want = static_cast<DWORD>(std::min<std::size_t>(size, 1u << 30));
  if (!::ReadFile(base::win::handle_of(fd), out, want, &got, nullptr)) {
    // The writer of a pipe closing is its end of file.
    if (::GetLastError() == ERROR_BROKEN_PIPE) return std::size_t{0};
    return failed(::GetLastError());
  }
  return static_cast<std::size_t>(got);
}

std::optional<FileIdentity> file_identity(const fs::path& path) {
  UniqueHandle h(::CreateFileW(path.c_str(), FILE_READ_ATTRIBUTES, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
                               nullptr, OPEN_EXISTING, FILE_FLAG_BACKUP_SEMANTICS | FILE_FLAG_OPEN_REPARSE_POINT,
                               nullptr));
  if (!h) return std::nullopt;
  BY_HANDLE_FILE_INFORMATION info{};
  if (!::GetFileInformationByHandle(h.get(), &info)) return std::nullopt;
  FileIdentity identity;
  identity.device = info.dwVolumeSerialNumber;
  identity.inode = (static_cast<std::uint64_t>(info.nFileIndexHigh) << 32) | info.nFileIndexLow;
  // 100-nanosecond ticks since 1601, counted from 1970 as on Linux.
  constexpr std::int64_t kTicksFrom1601To1970 = 116'444'736'000'000'000;
  const auto ticks = static_cast<std::int64_t>(
      (static_cast<std::uint64_t>(info.ftCreationTime.dwHighDateTime) << 32) | info.ftCreationTime.dwLowDateTime);
  identity.created_ns = (ticks - kTicksFrom1601To1970) * 100;
  return identity;
}

}  // namespace storage
