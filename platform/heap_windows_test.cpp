#include <windows.h>
#include <psapi.h>

#include <memory>
#include <vector>

#include <gtest/gtest.h>

#include "base/win32.h"
#include "platform/heap.h"

namespace platform {
namespace {

std::uint64_t working_set() {
  PROCESS_MEMORY_COUNTERS counters{};
  counters.cb = sizeof counters;
  return ::GetProcessMemoryInfo(::GetCurrentProcess(), &counters, sizeof counters) ? counters.WorkingSetSize : 0;
}

// After a burst of small blocks is freed and the heap released, what stays resident is about what
// was there before the burst, not the burst's pages.
TEST(ReleaseFreeHeap, LeavesNoBurstOfSmallBlocksResident) {
  if (base::win::running_under_wine()) {
    GTEST_SKIP() << "Wine: HeapCompact: RtlCompactHeap is a stub that decommits nothing, freed blocks stay resident";
  }
  constexpr std::size_t kBlock = 1024;
  constexpr std::size_t kBlocks = 64 * 1024;  // 64 MiB
  const std::uint64_t start = working_set();
  ASSERT_GT(start, 0u);
  std::vector<std::unique_ptr<char[]>> burst;
  burst.reserve(kBlocks);
  for (std::size_t i = 0; i < kBlocks; ++i) {
    burst.emplace_back(new char[kBlock]);
    for (std::size_t j = 0; j < kBlock; j += 256) burst.back()[j] = static_cast<char>(j);
  }
  auto pin = std::make_unique<char[]>(kBlock);
  const std::uint64_t during = working_set();
  ASSERT_GT(during, start + 48u * 1024 * 1024);
  burst.clear();
  burst.shrink_to_fit();
  release_free_heap();
  const std::uint64_t after = working_set();
  EXPECT_LT(after, start + 16u * 1024 * 1024) << "start " << start << ", during " << during << ", after " << after;
  pin.reset();
  limit_heap_arenas();  // nothing to limit on Windows; harmless at any time
}

}  // namespace
}  // namespace platform
