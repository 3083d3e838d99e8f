/*
 * Checks that the TRY macros hand on a success value, or leave the enclosing function early with
 * the callee's error, text and kind intact. Small helpers wrap each macro form, and the tests call
 * them with passing and failing input.
 */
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

base::Result<int> doubled_portably(int v) {
  TRY_ASSIGN(int x, parse_positive(v));
  // With v = 4, x is 4 and y is parse_positive(5), so the sum is 9; with -1 the first macro
  // returns before y exists.
  TRY_ASSIGN(const int y, parse_positive(x + 1));
  return x + y;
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
  EXPECT_EQ(doubled_portably(4).value(), 9);
  EXPECT_EQ(doubled_portably(-1).error().text, "not positive");
}

base::Result<int> wait_for(bool late) {
  if (late) return base::fail(base::ErrorKind::kTimeout, "等待超时");
  return 1;
}

// On failure TRY returns before the addition happens.
base::Result<int> relayed(bool late) { return TRY(wait_for(late)) + 1; }

TEST(Result, TheKindTravelsWithTheTextThroughTry) {
  auto relayed_error = relayed(true).error();
  EXPECT_EQ(relayed_error.kind, base::ErrorKind::kTimeout);
  EXPECT_EQ(relayed_error.text, "等待超时");
  EXPECT_EQ(base::Error("x").kind, base::ErrorKind::kOther);
  // Two failures with one wording but different kinds are different failures.
  EXPECT_NE(base::Error(base::ErrorKind::kMissing, "x"), base::Error("x"));
}

}  // namespace
