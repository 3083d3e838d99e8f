#include "base/random.h"

#include <set>

#include <gtest/gtest.h>

namespace base {
namespace {

TEST(Random, OsBytesFillTheWholeBufferAndDiffer) {
  // Large enough to need several getrandom calls on some kernels.
  Bytes a(1 << 20, 0);
  ASSERT_TRUE(os_random_bytes(a).has_value());
  // A megabyte of zeros left anywhere would show an unfilled tail.
  std::size_t zeros = 0;
  for (auto b : a) zeros += b == 0;
  EXPECT_LT(zeros, a.size() / 128);
  EXPECT_NE(system_random().bytes(32).value(), system_random().bytes(32).value());
  EXPECT_TRUE(system_random().bytes(0).value().empty());
}

TEST(Random, UniformStaysInRangeAndCoversIt) {
  std::set<std::uint64_t> seen;
  for (int i = 0; i < 2000; ++i) {
    auto v = system_random().uniform(7).value();
    ASSERT_LT(v, 7u);
    seen.insert(v);
  }
  EXPECT_EQ(seen.size(), 7u);
  EXPECT_EQ(system_random().uniform(0).value(), 0u);
  EXPECT_EQ(system_random().uniform(1).value(), 0u);
  EXPECT_LT(system_random().uniform(UINT64_MAX).value(), UINT64_MAX);
}

TEST(Random, FakeIsDeterministicAndCanFail) {
  FakeRandom a(42), b(42), c(43);
  auto x = a.bytes(13).value();
  EXPECT_EQ(x, b.bytes(13).value());
  EXPECT_NE(x, c.bytes(13).value());
  EXPECT_NE(x, a.bytes(13).value());  // the sequence moves on
  a.set_failing(true);
  EXPECT_EQ(a.next_u64().error().text, "random source unavailable");
  EXPECT_EQ(a.uniform(10).error().text, "random source unavailable");
}

}  // namespace
}  // namespace base
