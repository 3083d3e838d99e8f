#pragma once
// Small file-descriptor helpers shared by the file and process modules: an owning descriptor,
// whole writes that survive EINTR and short writes, and bounded reads.
#include <cstddef>
#include <string>
#include <string_view>
#include <utility>

#include "base/result.h"

namespace base {

// Owns one file descriptor; closes it on destruction. Move-only.
class UniqueFd {
 public:
  UniqueFd() = default;
  explicit UniqueFd(int fd) : fd_(fd) {}
  UniqueFd(UniqueFd&& other) noexcept : fd_(std::exchange(other.fd_, -1)) {}
  UniqueFd& operator=(UniqueFd&& other) noexcept {
    if (this != &other) reset(std::exchange(other.fd_, -1));
    return *this;
  }
  UniqueFd(const UniqueFd&) = delete;
  UniqueFd& operator=(const UniqueFd&) = delete;
  ~UniqueFd() { reset(); }

  int get() const { return fd_; }
  bool valid() const { return fd_ >= 0; }
  explicit operator bool() const { return valid(); }
  int release() { return std::exchange(fd_, -1); }
  void reset(int fd = -1);

 private:
  int fd_ = -1;
};

// The text of errno `err` ("No such file or directory").
std::string errno_text(int err);

// Writes all of `data`, retrying on EINTR and short writes.
Status write_all(int fd, std::string_view data);

// Reads until end of file. More than `max_bytes` is refused (the caller decides the size that is
// plausible for the file in hand).
Result<std::string> read_all(int fd, std::size_t max_bytes);

}  // namespace base
