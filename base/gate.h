#pragma once
// Asynchronous coordination: `Gate`, a lock with one permit that waiters await instead of
// blocking a thread, and `Notify`, a wake-up signal for a task.
//
// Waiters are served in arrival order. A waiter is completed on its handler's associated
// executor (the coroutine's own executor under use_awaitable).
#include <utility>

#include <deque>
#include <memory>
#include <mutex>
#include <optional>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/associated_executor.hpp>
#include <boost/asio/async_result.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/system_executor.hpp>
#include <boost/asio/use_awaitable.hpp>

namespace base {

namespace detail {

// A parked handler waiting for one value of type Args... (or nothing).
template <class... Args>
class Parked {
 public:
  virtual ~Parked() = default;
  virtual void complete(Args... args) = 0;
};

template <class Handler, class... Args>
class ParkedHandler final : public Parked<Args...> {
 public:
  explicit ParkedHandler(Handler h)
      : work_(boost::asio::make_work_guard(
            boost::asio::get_associated_executor(h, boost::asio::system_executor()))),
        handler_(std::move(h)) {}

  void complete(Args... args) override {
    auto ex = work_.get_executor();
    boost::asio::post(ex, [h = std::move(handler_), ... a = std::move(args)]() mutable {
      h(std::move(a)...);
    });
    work_.reset();
  }

 private:
  boost::asio::executor_work_guard<
      boost::asio::associated_executor_t<Handler, boost::asio::system_executor>>
      work_;
  Handler handler_;
};

}  // namespace detail

class Gate {
 public:
  // Holding a Permit is holding the gate; destroying or releasing it lets the next waiter in.
  class Permit {
   public:
    Permit() = default;
    Permit(Permit&& other) noexcept : gate_(std::exchange(other.gate_, nullptr)) {}
    Permit& operator=(Permit&& other) noexcept {
      if (this != &other) {
        release();
        gate_ = std::exchange(other.gate_, nullptr);
      }
      return *this;
    }
    ~Permit() { release(); }

    explicit operator bool() const { return gate_ != nullptr; }
    void release() {
      if (gate_ != nullptr) std::exchange(gate_, nullptr)->release();
    }

   private:
    friend class Gate;
    explicit Permit(Gate* gate) : gate_(gate) {}
    Gate* gate_ = nullptr;
  };

  Gate() = default;
  Gate(const Gate&) = delete;
  Gate& operator=(const Gate&) = delete;

  // A permit when the gate is free now, else nullopt; never waits.
  std::optional<Permit> try_acquire();

  // Completes `token` with a Permit once the gate is this caller's.
  template <class Token = const boost::asio::use_awaitable_t<>&>
  auto async_acquire(Token&& token = boost::asio::use_awaitable) {
    return boost::asio::async_initiate<Token, void(Permit)>(
        [this](auto handler) {
          using H = decltype(handler);
          std::unique_lock lock(mutex_);
          if (!held_) {
            held_ = true;
            lock.unlock();
            detail::ParkedHandler<H, Permit>(std::move(handler)).complete(Permit(this));
            return;
          }
          waiters_.push_back(std::make_unique<detail::ParkedHandler<H, Permit>>(std::move(handler)));
        },
        token);
  }

  // Whether someone holds the gate at this instant (for reports and tests only).
  bool held() const;

 private:
  void release();

  mutable std::mutex mutex_;
  bool held_ = false;
  std::deque<std::unique_ptr<detail::Parked<Permit>>> waiters_;
};

// A wake-up signal for one task. notify_one() wakes the oldest waiter, or, when nobody waits,
// leaves one stored wake-up that the next wait takes at once (several notifications collapse
// into one).
class Notify {
 public:
  Notify() = default;
  Notify(const Notify&) = delete;
  Notify& operator=(const Notify&) = delete;

  void notify_one();

  template <class Token = const boost::asio::use_awaitable_t<>&>
  auto async_wait(Token&& token = boost::asio::use_awaitable) {
    return boost::asio::async_initiate<Token, void()>(
        [this](auto handler) {
          using H = decltype(handler);
          std::unique_lock lock(mutex_);
          if (stored_) {
            stored_ = false;
            lock.unlock();
            detail::ParkedHandler<H>(std::move(handler)).complete();
            return;
          }
          waiters_.push_back(std::make_unique<detail::ParkedHandler<H>>(std::move(handler)));
        },
        token);
  }

 private:
  std::mutex mutex_;
  bool stored_ = false;
  std::deque<std::unique_ptr<detail::Parked<>>> waiters_;
};

}  // namespace base
