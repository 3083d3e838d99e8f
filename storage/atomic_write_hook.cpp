// The test hook of the atomic replace and the missing-file test, shared by the replace's Linux
// and Windows forms.
#include <mutex>

#include "storage/atomic_file.h"

namespace storage {
namespace {

std::mutex& hook_mutex() {
  static std::mutex m;
  return m;
}
AtomicWriteHook& hook() {
  static AtomicWriteHook h;
  return h;
}

}  // namespace

void set_atomic_write_hook_for_testing(AtomicWriteHook h) {
  std::lock_guard lock(hook_mutex());
  hook() = std::move(h);
}

base::Status run_atomic_write_hook(std::string_view step) {
  AtomicWriteHook h;
  {
    std::lock_guard lock(hook_mutex());
    h = hook();
  }
  if (h) return h(step);
  return {};
}

bool is_missing(const base::Error& error) { return error.kind == base::ErrorKind::kMissing; }

}  // namespace storage
