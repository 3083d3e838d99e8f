#pragma once
// Randomness from the operating system, behind an interface so that behaviour depending on it
// (jitter, identifiers, nonces in tests) can be made deterministic.
#include <cstdint>
#include <mutex>
#include <span>
#include <vector>

#include "base/result.h"

namespace base {

using Bytes = std::vector<std::uint8_t>;

// Fills `out` from the system's cryptographic generator (getrandom, retrying interrupted and short
// reads; BCryptGenRandom on Windows); fails with "random source unavailable".
Status os_random_bytes(std::span<std::uint8_t> out);

class Random {
 public:
  virtual ~Random() = default;
  virtual Status fill(std::span<std::uint8_t> out) = 0;

  Result<Bytes> bytes(std::size_t count);
  Result<std::uint32_t> next_u32();
  Result<std::uint64_t> next_u64();
  // Uniform in [0, bound) without modulo bias; 0 when bound is 0.
  Result<std::uint64_t> uniform(std::uint64_t bound);
};

// The operating system's generator.
class SystemRandom final : public Random {
 public:
  Status fill(std::span<std::uint8_t> out) override { return os_random_bytes(out); }
};

// The process-wide instance of SystemRandom.
Random& system_random();

// A deterministic generator for tests (SplitMix64 from a seed); it can be told to fail.
class FakeRandom final : public Random {
 public:
  explicit FakeRandom(std::uint64_t seed = 0) : state_(seed) {}
  Status fill(std::span<std::uint8_t> out) override;
  void set_failing(bool failing);

 private:
  std::mutex mutex_;
  std::uint64_t state_;
  bool failing_ = false;
};

}  // namespace base
