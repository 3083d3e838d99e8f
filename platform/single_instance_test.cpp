#include "platform/single_instance.h"

#include <atomic>
#include <chrono>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "platform/fakes/temp_dir.h"

namespace platform {
namespace {

using namespace std::chrono_literals;
using Claim = base::Result<std::variant<std::unique_ptr<InstanceListener>, HandedOver>>;

// Both sides run here and answer; the limit only bounds a hand-over that goes wrong.
constexpr auto kHandover = 60s;
constexpr InstanceProtocol kProtocol{"show\n", "shown\n", 20ms};

bool is_first(const Claim& c) { return c && std::holds_alternative<std::unique_ptr<InstanceListener>>(*c); }
bool handed_over(const Claim& c) { return c && std::holds_alternative<HandedOver>(*c); }

TEST(SingleInstanceTest, LaterClaimsHandOverToTheFirstAndOtherDirectoriesStayApart) {
  TempDir dir, other;
  std::atomic<int> woken{0};
  auto first = claim_single_instance(dir.path(), "corvane-test", kProtocol, [&] { ++woken; }, kHandover);
  ASSERT_TRUE(is_first(first)) << (first ? "" : first.error().text);
  for (int i = 1; i <= 2; ++i) {
    auto later = claim_single_instance(dir.path(), "corvane-test", kProtocol, [] { FAIL() << "a later claim became first"; },
                                       kHandover);
    ASSERT_TRUE(handed_over(later)) << (later ? "listener" : later.error().text);
    EXPECT_EQ(woken.load(), i);
  }
  auto apart = claim_single_instance(other.path(), "corvane-test", kProtocol, [] {}, kHandover);
  EXPECT_TRUE(is_first(apart)) << (apart ? "handed over" : apart.error().text);
}

TEST(SingleInstanceTest, LaterClaimsAtTheSameTimeAreServedOneAfterAnother) {
  TempDir dir;
  std::atomic<int> woken{0};
  auto first = claim_single_instance(dir.path(), "corvane-test", kProtocol, [&] { ++woken; }, kHandover);
  ASSERT_TRUE(is_first(first));
  constexpr int kLater = 4;
  std::atomic<int> handed{0};
  std::vector<std::thread> starts;
  for (int i = 0; i < kLater; ++i) {
    starts.emplace_back([&] {
      if (handed_over(claim_single_instance(dir.path(), "corvane-test", kProtocol, [] {}, kHandover))) ++handed;
    });
  }
  for (auto& t : starts) t.join();
  EXPECT_EQ(handed.load(), kLater);
  EXPECT_EQ(woken.load(), kLater);
}

TEST(SingleInstanceTest, AfterTheFirstEndsTheNextClaimIsFirst) {
  TempDir dir;
  {
    auto first = claim_single_instance(dir.path(), "corvane-test", kProtocol, [] {}, kHandover);
    ASSERT_TRUE(is_first(first));
  }
  auto next = claim_single_instance(dir.path(), "corvane-test", kProtocol, [] {}, kHandover);
  EXPECT_TRUE(is_first(next)) << (next ? "handed over" : next.error().text);
}

TEST(SingleInstanceTest, AFirstThatDoesNotConfirmLeavesTheLaterClaimWithAnError) {
  TempDir dir;
  std::atomic<int> woken{0};
  auto first = claim_single_instance(dir.path(), "corvane-test", kProtocol, [&] { ++woken; }, kHandover);
  ASSERT_TRUE(is_first(first));
  // A request the first does not know: it neither acts nor answers, and the later claim ends at
  // its own limit.
  constexpr InstanceProtocol kOther{"raise\n", "raised\n", 20ms};
  auto later = claim_single_instance(dir.path(), "corvane-test", kOther, [] {}, 500ms);
  ASSERT_FALSE(later);
  EXPECT_NE(later.error().text.find("another instance is running but did not answer"), std::string::npos)
      << later.error().text;
  EXPECT_EQ(woken.load(), 0);
  // The first still serves the protocol it speaks.
  EXPECT_TRUE(handed_over(claim_single_instance(dir.path(), "corvane-test", kProtocol, [] {}, kHandover)));
  EXPECT_EQ(woken.load(), 1);
}

TEST(SingleInstanceTest, AMissingDirectoryIsRefused) {
  TempDir dir;
  auto claim = claim_single_instance(dir / "missing", "corvane-test", kProtocol, [] {}, kHandover);
  EXPECT_FALSE(claim);
}

}  // namespace
}  // namespace platform
