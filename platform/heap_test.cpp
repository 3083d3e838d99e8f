#include "platform/heap.h"

#include <unistd.h>

#include <cstdio>
#include <memory>
#include <vector>

#include <gtest/gtest.h>

namespace platform {
namespace {

// Resident pages of this process, from /proc/self/statm.
long resident_bytes() {
  std::FILE* f = std::fopen("/proc/self/statm", "r");
  if (!f) return -1;
  long size = 0, resident = 0;
  int read = std::fscanf(f, "%ld %ld", &size, &resident);
  std::fclose(f);
  return read == 2 ? resident * sysconf(_SC_PAGESIZE) : -1;
}

TEST(ReleaseFreeHeap, GivesBackWhatABurstOfSmallBlocksLeftBehind) {
#if defined(__SANITIZE_ADDRESS__)
  GTEST_SKIP() << "the address sanitizer's allocator, not the C library's, holds the heap here";
#endif
  constexpr std::size_t kBlock = 1024;
  constexpr std::size_t kBlocks = 64 * 1024;  // 64 MiB
  std::vector<std::unique_ptr<char[]>> burst;
  burst.reserve(kBlocks);
  for (std::size_t i = 0; i < kBlocks; ++i) {
    burst.emplace_back(new char[kBlock]);
    for (std::size_t j = 0; j < kBlock; j += 256) burst.back()[j] = static_cast<char>(j);
  }
  // A block made after the burst pins the heap's end, so freeing the burst alone gives nothing
  // back and its pages stay resident until they are released.
  auto pin = std::make_unique<char[]>(kBlock);
  burst.clear();
  burst.shrink_to_fit();
  long before = resident_bytes();
  ASSERT_GT(before, 0);
  release_free_heap();
  long after = resident_bytes();
  EXPECT_LT(after, before - 32L * 1024 * 1024) << "before " << before << ", after " << after;
  pin.reset();
}

}  // namespace
}  // namespace platform
