// Batches of latency tests over the stand-in kernel: four tests at a time, reuse of results and
// batches, expiry, cancellation and interruption, the result record and the automatic figure.
#include "lines/latency.h"

#include <signal.h>

#include <algorithm>
#include <condition_variable>
#include <future>
#include <mutex>
#include <thread>

#include <fmt/format.h>
#include <fmt/ranges.h>
#include <gtest/gtest.h>

#include "base/process_table.h"
#include "lines/testing/latency_fixture.h"

namespace lines {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using nlohmann::json;
using testing::http_line;
using testing::LatencyHarness;

std::vector<std::pair<std::string, Node>> some_lines(int n) {
  std::vector<std::pair<std::string, Node>> out;
  for (int i = 0; i < n; ++i) out.emplace_back(fmt::format("l{}", i), http_line(fmt::format("Line {}", i)));
  return out;
}


template <class Pred>
// The limit is for a condition that does come about, however loaded the machine.
bool eventually(Pred pred, std::chrono::milliseconds limit = 60s) {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  while (std::chrono::steady_clock::now() < deadline) {
    if (pred()) return true;
    std::this_thread::sleep_for(5ms);
  }
  return pred();
}

TEST(LatencyRecord, StatusFromTheError) {
  using base::ErrorKind;
  struct Case {
    base::Error error;
    std::string status;
  };
  const Case cases[] = {
      // The client's own failures decide by their kind.
      {{ErrorKind::kTimeout, std::string(kDelayTimeoutText)}, "timeout"},
      {{ErrorKind::kCancelled, std::string(kProbeCancelledText)}, "cancelled"},
      {{ErrorKind::kCancelled, std::string(kStaleAfterMeasureText)}, "cancelled"},
      {{ErrorKind::kCancelled, "客户端正在退出，已取消启动"}, "cancelled"},
      {{ErrorKind::kTimeout, "物理网卡查询超时或超过限制"}, "timeout"},
      // Texts from outside the client carry no kind and are read by their wording.
      {base::Error("请求超时"), "timeout"},
      {base::Error("操作已取消"), "cancelled"},
      {base::Error("内核测速失败"), "failed"},
  };
  for (const auto& c : cases) EXPECT_EQ(latency_status_from_error(c.error), c.status) << c.error.text;
}

TEST(LatencyRecord, EncodesMembersInTheirOrder) {
  LatencyResult r;
  r.id = "7";
  r.delay_ms = 88;
  r.status = "success";
  r.measurement.metric = "pelk_mihomo_urltest_v3";
  r.measurement.samples_ms = {88};
  r.measurement.queue_ms = 3;
  r.measurement.measured_at_ms = 1700000000000;
  EXPECT_EQ(encode_latency_result(r),
            R"({"id":"7","engine":"pelk","delayMs":88,"status":"success","error":null,"measurement":{"metric":)"
            R"("pelk_mihomo_urltest_v3","sampleCount":1,"samplesMs":[88],"sessionReused":false,"configurationMs":0,)"
            R"("queueMs":3,"processStartMs":0,"preparationMs":0,"requestTotalMs":0,"totalMs":0,"transportRttMs":null,)"
            R"("stages":{},"cached":false,"measuredAtMs":1700000000000}})");
}

TEST(LatencyRecord, ResultCacheIsEmptiedPastTwoThousandEntries) {
  LatencyResultCache cache;
  const auto now = std::chrono::system_clock::now();
  for (int i = 0; i < 2001; ++i) (void)cache.record(std::to_string(i), std::uint16_t{5}, now);
  EXPECT_EQ(cache.size(), 2001u);
  auto success = cache.record("next", std::uint16_t{9}, now);
  EXPECT_EQ(success.status, "success");
  EXPECT_EQ(cache.size(), 1u);
  auto failure = cache.record("next", base::fail("内核测速失败"), now);
  EXPECT_EQ(failure.status, "failed");
  EXPECT_EQ(failure.error, "内核测速失败");
  EXPECT_EQ(cache.size(), 0u);
}

TEST(LatencyRecord, OnlyASuccessYoungerThanThirtySecondsIsRecent) {
  const auto t0 = std::chrono::system_clock::time_point(std::chrono::seconds(1'700'000'000));
  struct Case {
    const char* what;
    std::chrono::milliseconds age;
    bool failed_since;
    std::optional<std::uint16_t> recent;
  };
  const std::vector<Case> cases = {
      {"fresh", 0ms, false, 64},
      {"just under 30 s", 29'999ms, false, 64},
      {"30 s old", 30'000ms, false, std::nullopt},
      {"an hour old", 3'600'000ms, false, std::nullopt},
      {"failed after its success", 1'000ms, true, std::nullopt},
  };
  for (const auto& c : cases) {
    LatencyResultCache cache;
    (void)cache.record("l", std::uint16_t{64}, t0);
    if (c.failed_since) (void)cache.record("l", base::fail("内核测速失败"), t0);
    EXPECT_EQ(cache.recent("l", t0 + c.age), c.recent) << c.what;
    EXPECT_EQ(cache.recent("never tested", t0 + c.age), std::nullopt) << c.what;
  }
}

TEST(LatencySlots, WaitersAreCountedUntilTheyGetASlotTimeOutOrAreClosed) {
  base::Runtime runtime{base::Runtime::Options{.workers = 2, .blocking_threads = 1}};
  TestSlots slots(1);
  auto acquire = [&](std::chrono::milliseconds limit) {
    return std::async(std::launch::async, [&runtime, &slots, limit] {
      return runtime.run_to_completion(slots.acquire(limit)).value();
    });
  };
  EXPECT_EQ(acquire(0ms).get(), TestSlots::Wait::kAcquired);
  EXPECT_EQ(slots.waiting(), 0u);
  EXPECT_EQ(acquire(10ms).get(), TestSlots::Wait::kTimedOut);
  EXPECT_EQ(slots.waiting(), 0u);

  auto waiter = acquire(60s);
  ASSERT_TRUE(eventually([&] { return slots.waiting() == 1; }));
  slots.release();
  EXPECT_EQ(waiter.get(), TestSlots::Wait::kAcquired);
  EXPECT_EQ(slots.waiting(), 0u);

  auto closed = acquire(60s);
  ASSERT_TRUE(eventually([&] { return slots.waiting() == 1; }));
  slots.close();
  EXPECT_EQ(closed.get(), TestSlots::Wait::kClosed);
  EXPECT_EQ(slots.waiting(), 0u);
  EXPECT_EQ(acquire(60s).get(), TestSlots::Wait::kClosed);
  runtime.shutdown();
}

// Holds every measurement that reaches it, in its test slot, until the test opens it.
class MeasurementGate {
 public:
  void enter() {
    std::unique_lock lock(mutex_);
    ++arrived_;
    most_inside_ = std::max(most_inside_, ++inside_);
    changed_.notify_all();
    changed_.wait(lock, [this] { return open_; });
    --inside_;
  }
  void open() {
    {
      std::lock_guard lock(mutex_);
      open_ = true;
    }
    changed_.notify_all();
  }
  std::size_t arrived() {
    std::lock_guard lock(mutex_);
    return arrived_;
  }
  std::size_t most_inside() {
    std::lock_guard lock(mutex_);
    return most_inside_;
  }

 private:
  std::mutex mutex_;
  std::condition_variable changed_;
  bool open_ = false;
  std::size_t arrived_ = 0;
  std::size_t inside_ = 0;
  std::size_t most_inside_ = 0;
};

// Tests lines l0 .. l<count - 1> of the batch, all at once.
std::vector<std::future<base::Result<LatencyResult>>> test_at_once(LatencyHarness& h, std::uint64_t batch, int count) {
  std::vector<std::future<base::Result<LatencyResult>>> calls;
  for (int i = 0; i < count; ++i) {
    calls.push_back(std::async(std::launch::async, [&h, batch, i] {
      return h.run(h.latency->test_line_in_batch(batch, fmt::format("l{}", i)));
    }));
  }
  return calls;
}

TEST(Latency, FiveConcurrentTestsFourMeasureAndTheFifthWaitsForASlot) {
  LatencyHarness h;
  h.store_lines(some_lines(5));
  h.control(json{{"delay_ms", 42}});
  MeasurementGate gate;
  h.on_user_kernel = [&gate] { gate.enter(); };
  auto begun = h.run(h.latency->begin_batch(false));
  ASSERT_TRUE(begun) << begun.error().text;
  EXPECT_EQ(begun->ttl_ms, 30000u);
  auto batch = h.latency->current_batch();
  ASSERT_TRUE(batch);

  const auto launched = std::chrono::steady_clock::now();
  std::vector<std::future<base::Result<LatencyResult>>> calls;
  struct OpenOnExit {
    MeasurementGate& gate;
    ~OpenOnExit() { gate.open(); }
  } open_on_exit{gate};
  calls = test_at_once(h, begun->id, 5);
  // Four measure (held at the gate) while the fifth waits for a slot.
  ASSERT_TRUE(eventually([&] { return gate.arrived() == 4 && batch->slots.waiting() == 1; }))
      << gate.arrived() << " measuring, " << batch->slots.waiting() << " waiting";
  EXPECT_EQ(h.latency->running_tests(), 4u);
  // The four got their slots before now; the fifth waits at least `held` longer than any of them.
  const auto held = std::chrono::steady_clock::now() - launched + 1s;
  std::this_thread::sleep_for(held);
  gate.open();

  std::vector<std::uint64_t> queued;
  for (auto& call : calls) {
    auto result = call.get();
    ASSERT_TRUE(result) << result.error().text;
    EXPECT_EQ(result->delay_ms, 42);
    EXPECT_EQ(result->status, "success");
    queued.push_back(result->measurement.queue_ms);
  }
  EXPECT_EQ(gate.arrived(), 5u);
  EXPECT_EQ(gate.most_inside(), 4u);
  // The fifth got its slot only once one of the four had measured, and its record says so.
  const auto waited_ms = static_cast<std::uint64_t>(std::chrono::duration_cast<std::chrono::milliseconds>(held).count());
  EXPECT_EQ(std::count_if(queued.begin(), queued.end(), [&](std::uint64_t ms) { return ms >= waited_ms; }), 1)
      << fmt::format("queue times {} ms, the fifth waited at least {} ms", fmt::join(queued, ", "), waited_ms);
  // One shared test kernel served the batch.
  EXPECT_EQ(h.work_dirs(), std::vector<std::string>{fmt::format("batch-{}-0", begun->id)});
}

TEST(Latency, TestsQueuedForASlotLeaveTheBlockingPoolToOtherWork) {
  // Queued tests would otherwise hold the pool's threads until the slot wait ran out.
  LatencyHarness h(base::system_clock(), std::chrono::minutes(30));
  h.store_lines(some_lines(12));
  h.control(json{{"delay_ms", 42}});
  MeasurementGate gate;
  h.on_user_kernel = [&gate] { gate.enter(); };
  auto begun = h.run(h.latency->begin_batch(false));
  ASSERT_TRUE(begun) << begun.error().text;
  auto batch = h.latency->current_batch();
  ASSERT_TRUE(batch);
  // Declared first, so a failing check opens the gate before the calls are waited for.
  std::vector<std::future<base::Result<LatencyResult>>> calls;
  struct OpenOnExit {
    MeasurementGate& gate;
    ~OpenOnExit() { gate.open(); }
  } open_on_exit{gate};
  calls = test_at_once(h, begun->id, 12);
  // Four measure on the blocking pool (held at the gate), eight wait for a slot.
  ASSERT_TRUE(eventually([&] { return gate.arrived() == 4 && batch->slots.waiting() == 8; }))
      << gate.arrived() << " measuring, " << batch->slots.waiting() << " waiting";
  // An unrelated blocking job gets a thread while they all wait.
  auto unrelated = h.runtime.blocking([] { return 7; }, boost::asio::use_future);
  ASSERT_EQ(unrelated.wait_for(60s), std::future_status::ready);
  EXPECT_EQ(unrelated.get().value(), 7);

  gate.open();
  for (auto& call : calls) {
    auto result = call.get();
    ASSERT_TRUE(result) << result.error().text;
    EXPECT_EQ(result->delay_ms, 42);
  }
  EXPECT_EQ(gate.most_inside(), 4u);
}

TEST(Latency, ARepeatedTestIsAnsweredFromTheKeptResult) {
  LatencyHarness h;
  h.store_lines(some_lines(1));
  h.control(json{{"delay_ms", 77}});
  auto first = h.run(h.latency->latency_once("l0"));
  ASSERT_TRUE(first) << first.error().text;
  EXPECT_FALSE(first->measurement.cached);
  EXPECT_EQ(first->measurement.metric, "pelk_mihomo_urltest_v3");
  h.control(json{{"delay_ms", 11}});
  auto again = h.run(h.latency->latency_once("l0"));
  ASSERT_TRUE(again) << again.error().text;
  EXPECT_TRUE(again->measurement.cached);
  EXPECT_EQ(again->delay_ms, 77);
  EXPECT_EQ(again->measurement.measured_at_ms, first->measurement.measured_at_ms);
  ASSERT_TRUE(h.latency->cached_delay("l0"));
  EXPECT_EQ(h.latency->cached_delay("l0")->delay_ms, 77);
}

TEST(Latency, BatchesAreReusedUntilForcedOrChangedAndOldIdsAreGone) {
  LatencyHarness h;
  h.store_lines(some_lines(2));
  auto a = h.run(h.latency->begin_batch(false));
  auto b = h.run(h.latency->begin_batch(false));
  ASSERT_TRUE(a && b);
  EXPECT_EQ(a->id, b->id);
  auto forced = h.run(h.latency->begin_batch(true));
  ASSERT_TRUE(forced);
  EXPECT_NE(forced->id, a->id);
  auto old = h.run(h.latency->test_line_in_batch(a->id, "l0"));
  ASSERT_FALSE(old);
  EXPECT_EQ(old.error().text, kBatchGoneText);

  // A changed line, another account or a new generation each make a new batch.
  h.store_lines({{"l0", http_line("Line 0", 2)}, {"l1", http_line("Line 1")}});
  auto changed = h.run(h.latency->begin_batch(false));
  ASSERT_TRUE(changed);
  EXPECT_NE(changed->id, forced->id);
  h.native.set_fingerprint(std::string(64, 'b'));
  auto other = h.run(h.latency->begin_batch(false));
  ASSERT_TRUE(other);
  EXPECT_NE(other->id, changed->id);
  h.latency->cancel();
  auto after = h.run(h.latency->begin_batch(false));
  ASSERT_TRUE(after);
  EXPECT_NE(after->id, other->id);

  auto missing = h.run(h.latency->test_line_in_batch(after->id, "nope"));
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().text, kLineNotInSnapshotText);
  h.store_lines({{"l0", http_line("Line 0 renamed", 2)}, {"l1", http_line("Line 1")}});
  auto moved = h.run(h.latency->test_line_in_batch(after->id, "l0"));
  ASSERT_FALSE(moved);
  EXPECT_EQ(moved.error().text, kSnapshotChangedText);
}

TEST(Latency, ABatchDecodesTheStoreOnceWhileItIsUnchangedAndSeesAChange) {
  LatencyHarness h;
  const auto lines = some_lines(6);
  h.store_lines(lines);
  h.control(json{{"delay_ms", 12}});
  auto begun = h.run(h.latency->begin_batch(false));
  ASSERT_TRUE(begun) << begun.error().text;
  const auto decoded = h.latency->store_decodes();
  for (const auto& [id, node] : lines) {
    auto result = h.run(h.latency->test_line_in_batch(begun->id, id));
    ASSERT_TRUE(result) << result.error().text;
    EXPECT_EQ(result->delay_ms, 12);
  }
  // Each line's test checked its line twice, on the store the begin had decoded.
  EXPECT_EQ(h.latency->store_decodes(), decoded);

  // A change that keeps the file's size (a port 1 becomes 2) is still seen.
  auto changed = lines;
  changed[3].second = http_line("Line 3", 2);
  h.store_lines(changed);
  auto refused = h.run(h.latency->test_line_in_batch(begun->id, "l3"));
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().text, kSnapshotChangedText);
  auto kept = h.run(h.latency->test_line_in_batch(begun->id, "l0"));
  ASSERT_TRUE(kept) << kept.error().text;
  EXPECT_TRUE(kept->measurement.cached);
  EXPECT_EQ(h.latency->store_decodes(), decoded + 1);
}

TEST(Latency, ASignedOutAccountCannotBeginABatch) {
  LatencyHarness h;
  h.store_lines(some_lines(1));
  h.native.set_fingerprint(std::nullopt);
  auto begun = h.run(h.latency->begin_batch(false));
  ASSERT_FALSE(begun);
  EXPECT_EQ(begun.error().text, "请先登录");
}

TEST(Latency, CancelEndsTheTestKernelAndRemovesItsWorkDirectory) {
  LatencyHarness h;
  h.store_lines(some_lines(1));
  // The kernel would answer only after a minute, when the request's own limit ends too.
  h.control(json{{"delay_sleep_ms", 60000}, {"delay_ms", 5}});
  auto begun = h.run(h.latency->begin_batch(false));
  ASSERT_TRUE(begun) << begun.error().text;
  auto call = std::async(std::launch::async, [&] { return h.run(h.latency->test_line_in_batch(begun->id, "l0")); });
  auto batch = h.latency->current_batch();
  ASSERT_TRUE(batch);
  std::optional<int> pid;
  ASSERT_TRUE(eventually([&] {
    std::lock_guard lock(batch->probe_lock);
    if (batch->probe) pid = batch->probe->pid();
    return pid.has_value();
  }));
  const fs::path work = h.latency_dir() / fmt::format("batch-{}-0", begun->id);
  ASSERT_TRUE(fs::exists(work));

  h.latency->cancel();
  // Ended by the cancellation, not by the kernel's answer a minute later.
  ASSERT_EQ(call.wait_for(30s), std::future_status::ready);
  auto result = call.get();
  // The running measurement ends as cancelled, one way or the other.
  if (result) {
    EXPECT_EQ(result->status, "cancelled") << result->error.value_or("");
  } else {
    EXPECT_EQ(result.error().text, kStaleAfterMeasureText);
  }
  EXPECT_TRUE(base::process_ended(*pid));
  batch.reset();
  EXPECT_TRUE(eventually([&] { return !fs::exists(work); }));
  auto stale = h.run(h.latency->test_line_in_batch(begun->id, "l0"));
  ASSERT_FALSE(stale);
  EXPECT_EQ(stale.error().text, kBatchGoneText);
}

TEST(Latency, InterruptMakesTheBatchStaleAndKillsItsKernelWithoutWaiting) {
  LatencyHarness h;
  h.store_lines(some_lines(1));
  h.control(json{{"delay_ms", 5}});
  auto first = h.run(h.latency->latency_once("l0"));
  ASSERT_TRUE(first) << first.error().text;
  auto batch = h.latency->current_batch();
  ASSERT_TRUE(batch);
  std::optional<int> pid;
  {
    std::lock_guard lock(batch->probe_lock);
    ASSERT_TRUE(batch->probe);
    pid = batch->probe->pid();
  }
  ASSERT_TRUE(pid);
  const auto generation = h.generation.load();
  h.latency->interrupt_latency_tests();
  EXPECT_EQ(h.generation.load(), generation + 1);
  EXPECT_TRUE(h.latency->batch_is_stale(*batch));
  EXPECT_FALSE(h.latency->current_batch());
  EXPECT_TRUE(eventually([&] { return base::process_ended(*pid); }));
}

TEST(Latency, TheUsersRunningKernelMeasuresWithoutATestKernel) {
  LatencyHarness h;
  // The user's kernel carries the line under its id, as companion and automatic configurations do.
  engine::testing::RunningKernel user(json{{"proxy_delay_ms", json{{"line-a", 123}}}});
  ASSERT_TRUE(user.ready());
  h.user_kernel = user.runtime.endpoint;
  h.store_lines({{"line-a", http_line("Line a")}});
  auto result = h.run(h.latency->latency_once("line-a"));
  ASSERT_TRUE(result) << result.error().text;
  EXPECT_EQ(result->delay_ms, 123);
  EXPECT_FALSE(fs::exists(h.latency_dir()));
}

TEST(Latency, AFailingSharedKernelFallsBackToAKernelForTheLine) {
  LatencyHarness h;
  h.store_lines(some_lines(1));
  h.control(json{{"delay_ms", 31}});
  auto begun = h.run(h.latency->begin_batch(false));
  ASSERT_TRUE(begun);
  auto batch = h.latency->current_batch();
  {
    std::lock_guard lock(batch->probe_lock);
    batch->probe_failure = "recorded";
  }
  auto result = h.run(h.latency->test_line_in_batch(begun->id, "l0"));
  ASSERT_TRUE(result) << result.error().text;
  EXPECT_EQ(result->delay_ms, 31);
  EXPECT_FALSE(result->measurement.session_reused);
  // The line's own kernel lived for that measurement only.
  EXPECT_TRUE(h.work_dirs().empty());
}

TEST(Latency, AnIdleBatchIsRetiredByTheWatchdog) {
  base::FakeClock clock;
  LatencyHarness h(clock);
  h.store_lines(some_lines(1));
  auto begun = h.run(h.latency->begin_batch(false));
  ASSERT_TRUE(begun);
  clock.advance(30s);
  std::this_thread::sleep_for(1500ms);
  EXPECT_TRUE(h.latency->current_batch()) << "30 s is not yet past the limit";
  clock.advance(1s);
  EXPECT_TRUE(eventually([&] { return !h.latency->current_batch(); }));
  auto gone = h.run(h.latency->test_line_in_batch(begun->id, "l0"));
  ASSERT_FALSE(gone);
  EXPECT_EQ(gone.error().text, kBatchGoneText);
}

TEST(Latency, AutomaticAnswersTheSmallestDelayAndStopsWhenCancelled) {
  LatencyHarness h;
  h.store_lines(some_lines(3));
  h.control(json{{"proxy_delay_ms", json{{"l0", 120}, {"l1", 80}, {"l2", 95}}}});
  auto best = h.run(h.latency->auto_latency());
  ASSERT_TRUE(best) << best.error().text;
  EXPECT_EQ(*best, 80);

  LatencyHarness empty;
  auto none = empty.run(empty.latency->auto_latency());
  ASSERT_FALSE(none);
  EXPECT_EQ(none.error().text, kNoUsableLineText);
  EXPECT_TRUE(empty.work_dirs().empty());

  // Every line failing answers the last failure.
  LatencyHarness failing;
  failing.store_lines(some_lines(2));
  failing.control(json{{"delay_status", 503}});
  auto failed = failing.run(failing.latency->auto_latency());
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().text, kDelayStatusText);
}

}  // namespace
}  // namespace lines
