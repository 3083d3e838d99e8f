#pragma once
// What every Windows source of the project shares (the Windows variant only): text between the
// project's UTF-8 and the system's UTF-16, an owning handle, the system's message for an error
// code, and whether the program runs under Wine (whose gaps the tests name when they skip).
//
// A base::UniqueFd on Windows holds a C runtime descriptor made with _open_osfhandle; its handle
// is _get_osfhandle(fd), and closing the descriptor closes the handle.
#ifndef _WIN32
#error "base/win32.h is for the Windows variant only"
#endif

#include <windows.h>

#include <chrono>
#include <cstdint>
#include <string>
#include <string_view>
#include <utility>

#include "base/fs.h"
#include "base/result.h"

namespace base::win {

// UTF-8 to UTF-16; invalid sequences become U+FFFD.
std::wstring wide(std::string_view utf8);
// UTF-16 to UTF-8; unpaired surrogates become U+FFFD.
std::string narrow(std::wstring_view utf16);

// The system's message for `code` ("Access is denied."), without the trailing line break.
std::string message(std::uint32_t code);
// "<what>: <message> (os error <code>)", for base::Error texts.
std::string error_text(std::string_view what, std::uint32_t code);
inline Error last_error(std::string_view what) { return Error(error_text(what, ::GetLastError())); }

// Owns one handle (INVALID_HANDLE_VALUE and null both mean none); closes it on destruction.
class UniqueHandle {
 public:
  UniqueHandle() = default;
  explicit UniqueHandle(HANDLE h) : h_(h) {}
  UniqueHandle(UniqueHandle&& other) noexcept : h_(std::exchange(other.h_, nullptr)) {}
  UniqueHandle& operator=(UniqueHandle&& other) noexcept {
    if (this != &other) reset(std::exchange(other.h_, nullptr));
    return *this;
  }
  UniqueHandle(const UniqueHandle&) = delete;
  UniqueHandle& operator=(const UniqueHandle&) = delete;
  ~UniqueHandle() { reset(); }

  HANDLE get() const { return h_; }
  bool valid() const { return h_ != nullptr && h_ != INVALID_HANDLE_VALUE; }
  explicit operator bool() const { return valid(); }
  HANDLE release() { return std::exchange(h_, nullptr); }
  void reset(HANDLE h = nullptr);

 private:
  HANDLE h_ = nullptr;
};

// The handle a descriptor stands for (INVALID_HANDLE_VALUE for a bad descriptor).
HANDLE handle_of(int fd);
// A descriptor owning `h` (`flags` as for _open_osfhandle, e.g. _O_RDONLY); on failure `h` is
// closed and the descriptor is invalid.
UniqueFd fd_owning(UniqueHandle h, int flags);

// The processor time this process has used so far, in user and kernel mode together.
std::chrono::nanoseconds process_cpu_time();

// Whether this process runs under Wine (ntdll exports wine_get_version).
bool running_under_wine();

}  // namespace base::win
