#include <fcntl.h>
#include <io.h>

#include <algorithm>
#include <array>
#include <random>

#include <fmt/format.h>

#include "storage/atomic_file.h"
#include "storage/windows_files.h"

namespace storage {
namespace {

namespace fs = std::filesystem;
using base::win::UniqueHandle;

constexpr std::string_view kMissingPrefix = "file not found: ";
constexpr int kTempAttempts = 16;

std::string random_suffix() {
  // The system's generator (RtlGenRandom behind rand_s).
  std::random_device source;
  return fmt::format("{:08x}{:04x}", source(), source() & 0xffff);
}

fs::path parent_of(const fs::path& path) {
  auto parent = path.parent_path();
  return parent.empty() ? fs::path(".") : parent;
}

std::string system_text(DWORD code) { return fmt::format("{} (os error {})", base::win::message(code), code); }

// The owner-only descriptor for a file of `mode`, or none: then the folder's inherited access.
base::Result<std::optional<win::OwnerOnlyDescriptor>> descriptor_for(std::uint32_t mode, bool directory) {
  if (!win::owner_only_mode(mode)) return std::optional<win::OwnerOnlyDescriptor>();
  auto descriptor = win::OwnerOnlyDescriptor::for_process_user(directory);
  if (!descriptor) return base::fail(fmt::format("cannot describe owner-only access: {}", system_text(descriptor.error())));
  return std::optional<win::OwnerOnlyDescriptor>(std::move(*descriptor));
}

base::Status write_handle(HANDLE h, std::string_view data) {
  while (!data.empty()) {
    const DWORD want = static_cast<DWORD>(std::min<std::size_t>(data.size(), 1u << 30));
    DWORD wrote = 0;
    if (!::WriteFile(h, data.data(), want, &wrote, nullptr)) return base::fail(system_text(::GetLastError()));
    data.remove_prefix(wrote);
  }
  return {};
}

}  // namespace

base::Result<base::UniqueFd> open_nofollow(const fs::path& path, int flags, mode_t mode) {
  DWORD access = 0;
  switch (flags & (_O_RDONLY | _O_WRONLY | _O_RDWR)) {
    case _O_WRONLY: access = GENERIC_WRITE; break;
    case _O_RDWR: access = GENERIC_READ | GENERIC_WRITE; break;
    default: access = GENERIC_READ; break;
  }
  // Appending writes never overwrite: only the right to add at the end (the descriptor's append
  // flag moves each write there).
  if (flags & _O_APPEND) access = (access & ~GENERIC_WRITE) | FILE_APPEND_DATA | FILE_WRITE_ATTRIBUTES | SYNCHRONIZE;
  DWORD disposition = OPEN_EXISTING;
  if (flags & _O_CREAT) disposition = (flags & _O_EXCL) ? CREATE_NEW : OPEN_ALWAYS;
  auto descriptor = TRY(descriptor_for(mode, false));
  auto h = win::open_handle_nofollow(path, access, disposition, descriptor ? descriptor->attributes() : nullptr);
  if (!h) {
    const DWORD err = h.error();
    if (err == win::kStoppedOnLink) return base::fail(fmt::format("refusing to follow a link: {}", path.string()));
    if (win::nothing_at(path, err))
      return base::fail(base::ErrorKind::kMissing, fmt::format("{}{}", kMissingPrefix, path.string()));
    return base::fail(fmt::format("cannot open {}: {}", path.string(), system_text(err)));
  }
  // Emptied only now, once it is known to be the file itself and not a link.
  if ((flags & _O_TRUNC) && !::SetEndOfFile(h->get()))
    return base::fail(fmt::format("cannot empty {}: {}", path.string(), system_text(::GetLastError())));
  auto fd = base::win::fd_owning(std::move(*h), (flags & (_O_RDONLY | _O_WRONLY | _O_RDWR | _O_APPEND)) | _O_BINARY);
  if (!fd) return base::fail(fmt::format("cannot open {}: no free descriptor", path.string()));
  return fd;
}

base::Result<std::string> read_file_nofollow(const fs::path& path, std::size_t max_bytes) {
  auto fd = TRY(open_nofollow(path, _O_RDONLY));
  BY_HANDLE_FILE_INFORMATION info{};
  if (::GetFileInformationByHandle(base::win::handle_of(fd.get()), &info) &&
      (info.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY))
    return base::fail(fmt::format("not a regular file: {}", path.string()));
  auto data = base::read_all(fd.get(), max_bytes);
  if (!data) return base::fail(fmt::format("cannot read {}: {}", path.string(), data.error().text));
  return data;
}

base::Result<std::string> read_prefix_nofollow(const fs::path& path, std::uint64_t max_bytes) {
  auto fd = TRY(open_nofollow(path, _O_RDONLY));
  HANDLE h = base::win::handle_of(fd.get());
  std::string out;
  std::array<char, 64 * 1024> buf{};
  while (out.size() <= max_bytes) {
    const DWORD want = static_cast<DWORD>(std::min<std::uint64_t>(buf.size(), max_bytes + 1 - out.size()));
    DWORD got = 0;
    if (!::ReadFile(h, buf.data(), want, &got, nullptr))
      return base::fail(fmt::format("cannot read {}: {}", path.string(), system_text(::GetLastError())));
    if (got == 0) break;
    out.append(buf.data(), got);
  }
  return out;
}

std::expected<void, ReplaceFailure> replace_file_atomic(const fs::path& path, std::string_view data, mode_t mode) {
  auto descriptor = descriptor_for(mode, false);
  if (!descriptor) return std::unexpected(ReplaceFailure{false, descriptor.error().text});
  const fs::path dir = parent_of(path);
  fs::path tmp;
  UniqueHandle h;
  for (int i = 0; i < kTempAttempts && !h; ++i) {
    tmp = dir / (atomic_write_temp_prefix(path) + random_suffix());
    // Owner-only from its creation, so the content is never readable by others, not even
    // before the rename.
    h.reset(::CreateFileW(tmp.c_str(), GENERIC_WRITE | DELETE, 0, *descriptor ? (*descriptor)->attributes() : nullptr,
                          CREATE_NEW, FILE_ATTRIBUTE_NORMAL | FILE_FLAG_OPEN_REPARSE_POINT, nullptr));
    if (!h && ::GetLastError() != ERROR_FILE_EXISTS)
      return std::unexpected(ReplaceFailure{false, system_text(::GetLastError())});
  }
  if (!h) return std::unexpected(ReplaceFailure{false, "no free temporary name"});

  bool renaming = false;
  auto attempt = [&]() -> base::Status {
    TRY_STATUS(run_atomic_write_hook("write"));
    TRY_STATUS(write_handle(h.get(), data));
    TRY_STATUS(run_atomic_write_hook("sync"));
    if (!::FlushFileBuffers(h.get())) return base::fail(system_text(::GetLastError()));
    h.reset();
    renaming = true;
    TRY_STATUS(run_atomic_write_hook("rename"));
    if (auto renamed = win::rename_replacing(tmp, path); !renamed) return base::fail(system_text(renamed.error()));
    return {};
  };
  if (auto s = attempt(); !s) {
    h.reset();
    ::DeleteFileW(tmp.c_str());
    return std::unexpected(ReplaceFailure{renaming, s.error().text});
  }
  return {};
}

base::Status write_file_atomic(const fs::path& path, std::string_view data, mode_t mode) {
  if (auto attributes = win::attributes_of(path)) {
    if (*attributes & FILE_ATTRIBUTE_REPARSE_POINT)
      return base::fail(fmt::format("refusing to follow a link: {}", path.string()));
    if (*attributes & FILE_ATTRIBUTE_DIRECTORY)
      return base::fail(fmt::format("cannot replace a directory: {}", path.string()));
  }
  auto replaced = replace_file_atomic(path, data, mode);
  if (!replaced) return base::fail(fmt::format("cannot write {}: {}", path.string(), replaced.error().reason));
  return {};
}

base::Status create_private_dirs(const fs::path& dir) {
  if (dir.empty()) return {};
  if (auto attributes = win::attributes_of(dir)) {
    if (*attributes & FILE_ATTRIBUTE_REPARSE_POINT)
      return base::fail(fmt::format("refusing to follow a link: {}", dir.string()));
    if (!(*attributes & FILE_ATTRIBUTE_DIRECTORY)) return base::fail(fmt::format("not a directory: {}", dir.string()));
    return {};
  }
  auto parent = dir.parent_path();
  if (!parent.empty() && parent != dir) {
    // Parents may legitimately be links (a profile moved to another volume); only the leaf is ours.
    std::error_code ec;
    if (!fs::is_directory(parent, ec)) TRY_STATUS(create_private_dirs(parent));
  }
  auto descriptor = TRY(descriptor_for(kOwnerOnlyDirMode, true));
  if (!::CreateDirectoryW(dir.c_str(), descriptor->attributes()) && ::GetLastError() != ERROR_ALREADY_EXISTS)
    return base::fail(fmt::format("cannot create directory {}: {}", dir.string(), system_text(::GetLastError())));
  auto attributes = win::attributes_of(dir);
  if (!attributes || (*attributes & FILE_ATTRIBUTE_REPARSE_POINT) || !(*attributes & FILE_ATTRIBUTE_DIRECTORY))
    return base::fail(fmt::format("not a directory: {}", dir.string()));
  return {};
}

base::Status make_owner_only(const fs::path& path) {
  // Through a handle, so a link swapped in after the check cannot redirect the change.
  auto h = win::open_handle_nofollow(path, READ_CONTROL | WRITE_DAC | FILE_READ_ATTRIBUTES, OPEN_EXISTING);
  if (!h) {
    if (h.error() == win::kStoppedOnLink) return base::fail(fmt::format("refusing to follow a link: {}", path.string()));
    return base::fail(fmt::format("cannot open {}: {}", path.string(), system_text(h.error())));
  }
  if (auto done = win::restrict_to_owner(h->get()); !done)
    return base::fail(fmt::format("cannot set permissions of {}: {}", path.string(), system_text(done.error())));
  return {};
}

}  // namespace storage
