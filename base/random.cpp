#include "base/random.h"

#ifdef _WIN32
#include <windows.h>
#include <bcrypt.h>
#else
#include <sys/random.h>
#endif

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstring>

namespace base {

Status os_random_bytes(std::span<std::uint8_t> out) {
  std::size_t done = 0;
#ifdef _WIN32
  while (done < out.size()) {
    const auto chunk = static_cast<ULONG>(std::min<std::size_t>(out.size() - done, ULONG_MAX));
    if (!BCRYPT_SUCCESS(BCryptGenRandom(nullptr, out.data() + done, chunk, BCRYPT_USE_SYSTEM_PREFERRED_RNG)))
      return fail("random source unavailable");
    done += chunk;
  }
  return {};
#else
  while (done < out.size()) {
    ssize_t n = getrandom(out.data() + done, out.size() - done, 0);
    if (n < 0) {
      if (errno == EINTR) continue;
      return fail("random source unavailable");
    }
    done += static_cast<std::size_t>(n);
  }
  return {};
#endif
}

Result<Bytes> Random::bytes(std::size_t count) {
  Bytes out(count);
  TRY_STATUS(fill(out));
  return out;
}

Result<std::uint32_t> Random::next_u32() {
  std::uint8_t b[4];
  TRY_STATUS(fill(b));
  std::uint32_t v;
  std::memcpy(&v, b, sizeof v);
  return v;
}

Result<std::uint64_t> Random::next_u64() {
  std::uint8_t b[8];
  TRY_STATUS(fill(b));
  std::uint64_t v;
  std::memcpy(&v, b, sizeof v);
  return v;
}

Result<std::uint64_t> Random::uniform(std::uint64_t bound) {
  if (bound == 0) return 0;
  // Values at or above the largest multiple of `bound` would favour small results; draw again.
  const std::uint64_t limit = UINT64_MAX - (UINT64_MAX % bound + 1) % bound;
  while (true) {
    std::uint64_t v = TRY(next_u64());
    if (v <= limit) return v % bound;
  }
}

Random& system_random() {
  static SystemRandom instance;
  return instance;
}

Status FakeRandom::fill(std::span<std::uint8_t> out) {
  std::lock_guard lock(mutex_);
  if (failing_) return fail("random source unavailable");
  for (std::size_t i = 0; i < out.size(); i += 8) {
    state_ += 0x9E3779B97F4A7C15ull;
    std::uint64_t z = state_;
    z = (z ^ (z >> 30)) * 0xBF58476D1CE4E5B9ull;
    z = (z ^ (z >> 27)) * 0x94D049BB133111EBull;
    z ^= z >> 31;
    for (std::size_t j = 0; j < 8 && i + j < out.size(); ++j) out[i + j] = static_cast<std::uint8_t>(z >> (8 * j));
  }
  return {};
}

void FakeRandom::set_failing(bool failing) {
  std::lock_guard lock(mutex_);
  failing_ = failing;
}

}  // namespace base
