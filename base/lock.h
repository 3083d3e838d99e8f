#pragma once
// A value behind a mutex that remembers when a holder failed: if an exception leaves the scope of a
// lock guard, the lock is marked broken and every later attempt to take it fails with a fixed text
// (the caller's, such as "内核状态不可用", or kPoisonedLock) instead of handing out a value that a
// half-finished change may have left inconsistent.
#include <atomic>
#include <exception>
#include <expected>
#include <mutex>
#include <shared_mutex>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>

#include "base/result.h"

namespace base {

inline constexpr std::string_view kPoisonedLock = "poisoned lock: another task failed inside";

namespace detail {
template <class R>
struct IsResult : std::false_type {};
template <class T>
struct IsResult<std::expected<T, Error>> : std::true_type {};

// `f`'s answer as a Result: a Result stays as it is, another value is wrapped.
template <class F, class... A>
using WithResult = std::conditional_t<IsResult<std::invoke_result_t<F, A...>>::value,
                                      std::invoke_result_t<F, A...>,
                                      Result<std::invoke_result_t<F, A...>>>;

// Marks `flag` when the scope it guards is left by an exception thrown after it began.
class FailureWatch {
 public:
  explicit FailureWatch(std::atomic<bool>* flag) : flag_(flag), exceptions_(std::uncaught_exceptions()) {}
  FailureWatch(FailureWatch&& other) noexcept
      : flag_(std::exchange(other.flag_, nullptr)), exceptions_(other.exceptions_) {}
  FailureWatch& operator=(FailureWatch&&) = delete;
  ~FailureWatch() {
    if (flag_ != nullptr && std::uncaught_exceptions() > exceptions_) flag_->store(true);
  }

 private:
  std::atomic<bool>* flag_;
  int exceptions_;
};
}  // namespace detail

template <class T>
class Locked;

template <class T>
class Guarded {
 public:
  template <class... A>
  explicit Guarded(A&&... args) : value_(std::forward<A>(args)...) {}
  Guarded(const Guarded&) = delete;
  Guarded& operator=(const Guarded&) = delete;

  // Takes the lock; fails with `broken_text` when an earlier holder failed while holding it.
  Result<Locked<T>> lock(std::string_view broken_text = kPoisonedLock);

  // Runs f(T&) under the lock. A Result answered by f is passed through; another value is wrapped.
  template <class F>
  auto with(F&& f, std::string_view broken_text = kPoisonedLock) -> detail::WithResult<F, T&> {
    auto guard = lock(broken_text);
    if (!guard) return std::unexpected(std::move(guard).error());
    if constexpr (std::is_void_v<std::invoke_result_t<F, T&>>) {
      std::forward<F>(f)(**guard);
      return {};
    } else {
      return std::forward<F>(f)(**guard);
    }
  }

  bool broken() const { return broken_.load(); }

 private:
  friend class Locked<T>;
  std::mutex mutex_;
  std::atomic<bool> broken_{false};
  T value_;
};

// The held lock: access to the value while it lives.
template <class T>
class Locked {
 public:
  T& operator*() const { return *value_; }
  T* operator->() const { return value_; }

 private:
  friend class Guarded<T>;
  Locked(std::unique_lock<std::mutex> lock, T* value, std::atomic<bool>* broken)
      : lock_(std::move(lock)), value_(value), watch_(broken) {}

  // Destroyed in reverse order: the watch marks the failure before the mutex is released.
  std::unique_lock<std::mutex> lock_;
  T* value_;
  detail::FailureWatch watch_;
};

template <class T>
Result<Locked<T>> Guarded<T>::lock(std::string_view broken_text) {
  std::unique_lock<std::mutex> lock(mutex_);
  if (broken_.load()) return fail(std::string(broken_text));
  return Locked<T>(std::move(lock), &value_, &broken_);
}

// The reader-writer form: a failure while holding the write lock breaks it; readers cannot change
// the value, so their failures do not.
template <class T>
class SharedGuarded {
 public:
  template <class... A>
  explicit SharedGuarded(A&&... args) : value_(std::forward<A>(args)...) {}
  SharedGuarded(const SharedGuarded&) = delete;
  SharedGuarded& operator=(const SharedGuarded&) = delete;

  template <class F>
  auto read(F&& f, std::string_view broken_text = kPoisonedLock) const
      -> detail::WithResult<F, const T&> {
    std::shared_lock<std::shared_mutex> lock(mutex_);
    if (broken_.load()) return fail(std::string(broken_text));
    if constexpr (std::is_void_v<std::invoke_result_t<F, const T&>>) {
      std::forward<F>(f)(value_);
      return {};
    } else {
      return std::forward<F>(f)(value_);
    }
  }

  template <class F>
  auto write(F&& f, std::string_view broken_text = kPoisonedLock) -> detail::WithResult<F, T&> {
    std::unique_lock<std::shared_mutex> lock(mutex_);
    if (broken_.load()) return fail(std::string(broken_text));
    detail::FailureWatch watch(&broken_);
    if constexpr (std::is_void_v<std::invoke_result_t<F, T&>>) {
      std::forward<F>(f)(value_);
      return {};
    } else {
      return std::forward<F>(f)(value_);
    }
  }

  bool broken() const { return broken_.load(); }

 private:
  mutable std::shared_mutex mutex_;
  std::atomic<bool> broken_{false};
  T value_;
};

}  // namespace base
