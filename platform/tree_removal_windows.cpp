#include "platform/tree_removal.h"

#include <fcntl.h>

#include <vector>

#include "base/win32.h"
#include "platform/sys_error.h"
// After windows.h (through base/win32.h), which it needs.
#include <winternl.h>

namespace platform {
namespace {

using base::win::UniqueHandle;

// "The create operation stopped after reaching a symbolic link." (MinGW's headers lack the name.)
constexpr DWORD kStoppedOnLink = 681;
// Directory entries are read in blocks of this size.
constexpr std::size_t kListingBlockBytes = 64 * 1024;

std::unexpected<base::Error> fail_code(DWORD code) { return std::unexpected(sys_error(code).to_error()); }

bool is_link_tag(DWORD tag) { return tag == IO_REPARSE_TAG_SYMLINK || tag == IO_REPARSE_TAG_MOUNT_POINT; }

// One name inside a directory: nothing that would walk through more than one entry.
bool is_plain_name(std::wstring_view name) {
  return !name.empty() && name != L"." && name != L".." && name.find_first_of(L"\\/") == std::wstring_view::npos;
}

// The system's own form of a full path: \??\C:\dir, \??\UNC\server\share.
std::wstring native_path(std::wstring_view path) {
  std::wstring full = std::filesystem::absolute(std::filesystem::path(path)).make_preferred().wstring();
  if (full.starts_with(L"\\\\?\\")) return L"\\??\\" + full.substr(4);
  if (full.starts_with(L"\\\\")) return L"\\??\\UNC\\" + full.substr(2);
  return L"\\??\\" + full;
}

// Opens `name` relative to the open directory `parent` (with no parent, `name` is a full path),
// never following a link: a link opens as itself. Shared for reading and writing only, so nobody
// can rename or delete it while it is held.
std::expected<UniqueHandle, DWORD> open_at(HANDLE parent, std::wstring_view name, ACCESS_MASK access, ULONG options) {
  std::wstring full;
  if (parent == nullptr) {
    full = native_path(name);
    name = full;
  }
  UNICODE_STRING object_name;
  object_name.Buffer = const_cast<wchar_t*>(name.data());
  object_name.Length = static_cast<USHORT>(name.size() * sizeof(wchar_t));
  object_name.MaximumLength = object_name.Length;
  OBJECT_ATTRIBUTES attributes;
  InitializeObjectAttributes(&attributes, &object_name, OBJ_CASE_INSENSITIVE, parent, nullptr);
  IO_STATUS_BLOCK io{};
  HANDLE h = nullptr;
  NTSTATUS status = ::NtCreateFile(&h, access | SYNCHRONIZE | FILE_READ_ATTRIBUTES, &attributes, &io, nullptr, 0,
                                   FILE_SHARE_READ | FILE_SHARE_WRITE, FILE_OPEN,
                                   options | FILE_SYNCHRONOUS_IO_NONALERT | FILE_OPEN_REPARSE_POINT, nullptr, 0);
  if (status < 0) return std::unexpected(static_cast<DWORD>(::RtlNtStatusToDosError(status)));
  return UniqueHandle(h);
}

struct EntryKind {
  bool directory = false;
  bool link = false;
  bool read_only = false;
};

base::Result<EntryKind> kind_of(HANDLE h) {
  FILE_ATTRIBUTE_TAG_INFO info{};
  if (!::GetFileInformationByHandleEx(h, FileAttributeTagInfo, &info, sizeof info)) return fail_code(::GetLastError());
  EntryKind kind;
  kind.link = (info.FileAttributes & FILE_ATTRIBUTE_REPARSE_POINT) && is_link_tag(info.ReparseTag);
  kind.directory = (info.FileAttributes & FILE_ATTRIBUTE_DIRECTORY) && !kind.link;
  kind.read_only = info.FileAttributes & FILE_ATTRIBUTE_READONLY;
  return kind;
}

// Marks the open entry for deletion (done when its handle closes). A read-only file loses that
// attribute first, as a Linux unlink would not care about it either.
base::Status delete_open(HANDLE h, const EntryKind& kind) {
  if (kind.read_only) {
    FILE_BASIC_INFO basic{};
    if (::GetFileInformationByHandleEx(h, FileBasicInfo, &basic, sizeof basic)) {
      basic.FileAttributes &= ~static_cast<DWORD>(FILE_ATTRIBUTE_READONLY);
      if (basic.FileAttributes == 0) basic.FileAttributes = FILE_ATTRIBUTE_NORMAL;
      (void)::SetFileInformationByHandle(h, FileBasicInfo, &basic, sizeof basic);
    }
  }
  FILE_DISPOSITION_INFO disposition{TRUE};
  if (!::SetFileInformationByHandle(h, FileDispositionInfo, &disposition, sizeof disposition))
    return fail_code(::GetLastError());
  return {};
}

// The names in the open directory `dir`.
base::Result<std::vector<std::wstring>> list(HANDLE dir) {
  std::vector<std::wstring> names;
  std::vector<unsigned char> block(kListingBlockBytes);
  FILE_INFO_BY_HANDLE_CLASS what = FileFullDirectoryRestartInfo;
  for (;;) {
    if (!::GetFileInformationByHandleEx(dir, what, block.data(), static_cast<DWORD>(block.size()))) {
      const DWORD err = ::GetLastError();
      if (err == ERROR_NO_MORE_FILES) return names;
      return fail_code(err);
    }
    what = FileFullDirectoryInfo;
    for (std::size_t at = 0;;) {
      const auto* entry = reinterpret_cast<const FILE_FULL_DIR_INFO*>(block.data() + at);
      std::wstring name(entry->FileName, entry->FileNameLength / sizeof(wchar_t));
      if (name != L"." && name != L"..") names.push_back(std::move(name));
      if (entry->NextEntryOffset == 0) break;
      at += entry->NextEntryOffset;
    }
  }
}

bool absent(DWORD err) { return err == ERROR_FILE_NOT_FOUND || err == ERROR_PATH_NOT_FOUND; }

base::Result<UniqueHandle> open_or_fail(HANDLE parent, std::wstring_view name, ACCESS_MASK access, ULONG options) {
  auto h = open_at(parent, name, access, options);
  if (!h) return fail_code(h.error());
  return std::move(*h);
}

base::Status remove_tree_below(HANDLE parent, const std::wstring& name) {
  // Listing a directory and reading a file are the same access right: one open serves both.
  auto entry = open_at(parent, name, DELETE | FILE_LIST_DIRECTORY | FILE_WRITE_ATTRIBUTES, 0);
  if (!entry) {
    if (absent(entry.error())) return {};
    return fail_code(entry.error());
  }
  const EntryKind kind = TRY(kind_of(entry->get()));
  if (kind.directory) {
    for (const auto& child : TRY(list(entry->get()))) TRY_STATUS(remove_tree_below(entry->get(), child));
  }
  return delete_open(entry->get(), kind);
}

}  // namespace

base::Result<bool> is_link(const std::filesystem::path& path) {
  auto h = TRY(open_or_fail(nullptr, path.wstring(), 0, 0));
  return TRY(kind_of(h.get())).link;
}

base::Result<base::UniqueFd> open_dir_beneath(const std::filesystem::path& base, std::span<const std::string> parts) {
  auto dir = TRY(open_or_fail(nullptr, base.wstring(), FILE_LIST_DIRECTORY | FILE_TRAVERSE, FILE_DIRECTORY_FILE));
  if (TRY(kind_of(dir.get())).link) return fail_code(kStoppedOnLink);
  for (const std::string& part : parts) {
    const std::wstring name = base::win::wide(part);
    if (!is_plain_name(name)) return fail_code(ERROR_INVALID_NAME);
    auto next = TRY(open_or_fail(dir.get(), name, FILE_LIST_DIRECTORY | FILE_TRAVERSE, FILE_DIRECTORY_FILE));
    if (TRY(kind_of(next.get())).link) return fail_code(kStoppedOnLink);
    dir = std::move(next);
  }
  auto fd = base::win::fd_owning(std::move(dir), _O_RDONLY);
  if (!fd) return fail_code(ERROR_TOO_MANY_OPEN_FILES);
  return fd;
}

base::Status remove_tree_at(int parent_fd, const std::string& name) {
  HANDLE parent = base::win::handle_of(parent_fd);
  if (parent == INVALID_HANDLE_VALUE) return fail_code(ERROR_INVALID_HANDLE);
  const std::wstring wide_name = base::win::wide(name);
  if (!is_plain_name(wide_name)) return fail_code(ERROR_INVALID_NAME);
  return remove_tree_below(parent, wide_name);
}

}  // namespace platform
