/*
 * Wraps the Windows calls for text conversion, error messages, handle ownership, processor time
 * and Wine detection. Error texts are built in layers: error_text calls message, which fetches
 * UTF-16 from the system and passes it through narrow. Handles move from UniqueHandle into a C
 * runtime descriptor through fd_owning, and handle_of looks the handle up again without taking
 * ownership.
 */
#include "base/win32.h"

#include <fcntl.h>
#include <io.h>

#include <fmt/format.h>

namespace base::win {

std::wstring wide(std::string_view utf8) {
  // The conversion call treats a length of zero as an error, so empty text is answered here.
  if (utf8.empty()) return {};
  // The first call only measures. With an explicit length the count includes no terminator, and
  // embedded NULs are converted like other characters.
  int n = ::MultiByteToWideChar(CP_UTF8, 0, utf8.data(), static_cast<int>(utf8.size()), nullptr, 0);
  std::wstring out(static_cast<std::size_t>(n), L'\0');
  ::MultiByteToWideChar(CP_UTF8, 0, utf8.data(), static_cast<int>(utf8.size()), out.data(), n);
  return out;
}

std::string narrow(std::wstring_view utf16) {
  if (utf16.empty()) return {};
  int n = ::WideCharToMultiByte(CP_UTF8, 0, utf16.data(), static_cast<int>(utf16.size()), nullptr, 0, nullptr,
                                nullptr);
  std::string out(static_cast<std::size_t>(n), '\0');
  ::WideCharToMultiByte(CP_UTF8, 0, utf16.data(), static_cast<int>(utf16.size()), out.data(), n, nullptr, nullptr);
  return out;
}

std::string message(std::uint32_t code) {
  wchar_t* buffer = nullptr;
  // With ALLOCATE_BUFFER the system stores a pointer to its own buffer in `buffer`, hence the
  // cast, and LocalFree must release it. IGNORE_INSERTS leaves placeholders such as %1 alone, as
  // no arguments are supplied.
  DWORD n = ::FormatMessageW(FORMAT_MESSAGE_ALLOCATE_BUFFER | FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_IGNORE_INSERTS,
                             nullptr, code, MAKELANGID(LANG_ENGLISH, SUBLANG_ENGLISH_US),
                             reinterpret_cast<wchar_t*>(&buffer), 0, nullptr);
  if (n == 0 || buffer == nullptr) return fmt::format("Unknown error {}", code);
  std::wstring_view text(buffer, n);
  while (!text.empty() && (text.back() == L'\r' || text.back() == L'\n' || text.back() == L' ')) {
    text.remove_suffix(1);
  }
  // `text` only views the system's buffer, so the copy must be made before LocalFree.
  std::string out = narrow(text);
  ::LocalFree(buffer);
  return out;
}

std::string error_text(std::string_view what, std::uint32_t code) {
  return fmt::format("{}: {} (os error {})", what, message(code), code);
}

void UniqueHandle::reset(HANDLE h) {
  if (valid()) ::CloseHandle(h_);
  h_ = h;
}

HANDLE handle_of(int fd) {
  if (fd < 0) return INVALID_HANDLE_VALUE;
  return reinterpret_cast<HANDLE>(::_get_osfhandle(fd));
}

UniqueFd fd_owning(UniqueHandle h, int flags) {
  if (!h) return UniqueFd();
  int fd = ::_open_osfhandle(reinterpret_cast<intptr_t>(h.get()), flags);
  if (fd < 0) return UniqueFd();
  // Given up only once the descriptor owns the handle; on the earlier return the destructor of `h`
  // closes it.
  h.release();
  return UniqueFd(fd);
}

std::chrono::nanoseconds process_cpu_time() {
  FILETIME created{}, ended{}, kernel{}, user{};
  if (!::GetProcessTimes(::GetCurrentProcess(), &created, &ended, &kernel, &user)) return {};
  // The high half is widened before the shift, as shifting a 32-bit value by 32 is undefined. For
  // example, 50,000 kernel and 150,000 user ticks make 20 ms.
  auto ticks = [](const FILETIME& t) {
    return (static_cast<std::uint64_t>(t.dwHighDateTime) << 32) | t.dwLowDateTime;
  };
  // FILETIME counts units of 100 ns.
  return std::chrono::nanoseconds((ticks(kernel) + ticks(user)) * 100);
}

bool running_under_wine() {
  HMODULE ntdll = ::GetModuleHandleW(L"ntdll.dll");
  return ntdll != nullptr && ::GetProcAddress(ntdll, "wine_get_version") != nullptr;
}

}  // namespace base::win
