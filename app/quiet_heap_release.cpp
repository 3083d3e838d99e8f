#include "app/quiet_heap_release.h"

#include <boost/asio/post.hpp>

namespace app {

std::shared_ptr<QuietHeapRelease> QuietHeapRelease::make(base::Runtime& runtime, std::function<void()> release,
                                                         std::chrono::milliseconds quiet) {
  return std::shared_ptr<QuietHeapRelease>(new QuietHeapRelease(runtime, std::move(release), quiet));
}

QuietHeapRelease::QuietHeapRelease(base::Runtime& runtime, std::function<void()> release,
                                   std::chrono::milliseconds quiet)
    : runtime_(runtime), release_(std::move(release)), quiet_(quiet), timer_(runtime.executor()) {}

void QuietHeapRelease::connecting() {
  std::lock_guard lock(mutex_);
  ++generation_;
  timer_.cancel();
}

void QuietHeapRelease::connected() {
  std::lock_guard lock(mutex_);
  auto generation = ++generation_;
  timer_.expires_after(quiet_);
  timer_.async_wait([weak = weak_from_this(), generation](const boost::system::error_code& ec) {
    if (ec) return;
    auto self = weak.lock();
    if (!self) return;
    {
      std::lock_guard current(self->mutex_);
      if (self->generation_ != generation) return;
    }
    boost::asio::post(self->runtime_.blocking_executor(), [self, generation] {
      {
        // A connect that began meanwhile keeps the heap it is about to use.
        std::lock_guard current(self->mutex_);
        if (self->generation_ != generation) return;
      }
      self->release_();
      std::lock_guard counted(self->mutex_);
      ++self->releases_;
    });
  });
}

std::uint64_t QuietHeapRelease::releases() const {
  std::lock_guard lock(mutex_);
  return releases_;
}

}  // namespace app
