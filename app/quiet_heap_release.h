#pragma once
// Hands the heap that connecting left freed back to the system once connecting has been quiet for
// a while. Building and starting a line's configuration (several hundred kilobytes of text and
// tens of thousands of document nodes) leaves megabytes of freed heap behind; returning it at
// once would run the trim beside the next connect, holding the allocator's arenas while that
// connect allocates, and connects often come in runs (a line switch, a retry). After the quiet
// period the connected client holds only what it uses.
#include <boost/asio/steady_timer.hpp>

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>

#include "base/runtime.h"

namespace app {

class QuietHeapRelease : public std::enable_shared_from_this<QuietHeapRelease> {
 public:
  static constexpr std::chrono::milliseconds kQuietPeriod{1000};

  // `release` runs on the runtime's blocking pool (normally platform::release_free_heap).
  static std::shared_ptr<QuietHeapRelease> make(base::Runtime& runtime, std::function<void()> release,
                                                std::chrono::milliseconds quiet = kQuietPeriod);

  // A connect begins: no release runs until the next `connected` and the quiet period after it.
  void connecting();
  // A connect ended (either way): the release follows after the quiet period unless another connect
  // begins first.
  void connected();

  // How many releases have run.
  std::uint64_t releases() const;

 private:
  QuietHeapRelease(base::Runtime& runtime, std::function<void()> release, std::chrono::milliseconds quiet);

  base::Runtime& runtime_;
  std::function<void()> release_;
  std::chrono::milliseconds quiet_;
  mutable std::mutex mutex_;
  boost::asio::steady_timer timer_;
  std::uint64_t generation_ = 0;
  std::uint64_t releases_ = 0;
};

}  // namespace app
