#include "base/result.h"

#include <gtest/gtest.h>

namespace {

base::Result<int> parse_positive(int v) {
  if (v <= 0) return base::fail("not positive");
  return v;
}

base::Result<int> doubled(int v) {
  int x = TRY(parse_positive(v));
  return x * 2;
}

base::Status check(int v) {
  TRY_STATUS(parse_positive(v));
  return {};
}

TEST(Result, TryPropagatesErrorAndYieldsValue) {
  EXPECT_EQ(doubled(4).value(), 8);
  ASSERT_FALSE(doubled(-1).has_value());
  EXPECT_EQ(doubled(-1).error().text, "not positive");
  EXPECT_TRUE(check(1).has_value());
  EXPECT_EQ(check(0).error().text, "not positive");
}

}  // namespace
