#pragma once
// The error model: fallible operations return Result<T>; the error carries the one text that
// reaches the user at the command boundary (Chinese where the user can act, English otherwise)
// and, where a caller decides something on it, what kind of failure it was. Code branches on the
// kind, never on the wording; the kind is set where the error is made and travels with it.
#include <expected>
#include <string>
#include <utility>

namespace base {

enum class ErrorKind {
  kOther,
  kMissing,      // the file (or record) named does not exist
  kCancelled,    // the work was called off: stale, superseded, or the client is exiting
  kTimeout,      // a time limit ran out
  kInUse,        // a port or other resource is held by someone else
  kConnection,   // no complete answer from a peer: the connection failed or broke off
  kUnavailable,  // stored data that cannot be opened: damaged, foreign, tampered, or behind a link
};

struct Error {
  std::string text;
  ErrorKind kind = ErrorKind::kOther;

  Error() = default;
  explicit Error(std::string t) : text(std::move(t)) {}
  Error(ErrorKind k, std::string t) : text(std::move(t)), kind(k) {}
  bool operator==(const Error&) const = default;
};

template <class T>
using Result = std::expected<T, Error>;

using Status = std::expected<void, Error>;

inline std::unexpected<Error> fail(std::string text) { return std::unexpected(Error(std::move(text))); }
inline std::unexpected<Error> fail(ErrorKind kind, std::string text) {
  return std::unexpected(Error(kind, std::move(text)));
}

}  // namespace base

// TRY(expr): evaluates a Result; on failure returns its error from the enclosing function,
// otherwise yields the value. TRY_STATUS does the same for Result<void>.
#define TRY(expr)                                                        \
  __extension__({                                                        \
    auto&& try_result_ = (expr);                                         \
    if (!try_result_) return std::unexpected(std::move(try_result_).error()); \
    std::move(try_result_).value();                                      \
  })

// TRY_ASSIGN(declaration, expr): the same in standard C++, for compilers without GNU statement
// expressions: `TRY_ASSIGN(int x, parse(v));` declares x and sets it from the value, or returns
// the error. One per line.
#define TRY_JOIN_(a, b) a##b
#define TRY_NAME_(line) TRY_JOIN_(try_assign_, line)
#define TRY_ASSIGN(declaration, expr)                                                    \
  auto&& TRY_NAME_(__LINE__) = (expr);                                                   \
  if (!TRY_NAME_(__LINE__)) return std::unexpected(std::move(TRY_NAME_(__LINE__)).error()); \
  declaration = std::move(TRY_NAME_(__LINE__)).value()

#define TRY_STATUS(expr)                                                 \
  do {                                                                   \
    auto&& try_status_ = (expr);                                         \
    if (!try_status_) return std::unexpected(std::move(try_status_).error()); \
  } while (0)
