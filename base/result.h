#pragma once
// The error model: fallible operations return Result<T>; the error carries the one text that
// reaches the user at the command boundary (Chinese where the user can act, English otherwise).
#include <expected>
#include <string>
#include <utility>

namespace base {

struct Error {
  std::string text;

  Error() = default;
  explicit Error(std::string t) : text(std::move(t)) {}
  bool operator==(const Error&) const = default;
};

template <class T>
using Result = std::expected<T, Error>;

using Status = std::expected<void, Error>;

inline std::unexpected<Error> fail(std::string text) { return std::unexpected(Error(std::move(text))); }

}  // namespace base

// TRY(expr): evaluates a Result; on failure returns its error from the enclosing function,
// otherwise yields the value. TRY_STATUS does the same for Result<void>.
#define TRY(expr)                                                        \
  __extension__({                                                        \
    auto&& try_result_ = (expr);                                         \
    if (!try_result_) return std::unexpected(std::move(try_result_).error()); \
    std::move(try_result_).value();                                      \
  })

#define TRY_STATUS(expr)                                                 \
  do {                                                                   \
    auto&& try_status_ = (expr);                                         \
    if (!try_status_) return std::unexpected(std::move(try_status_).error()); \
  } while (0)
