// Two figures of latency tests and subscription saves, each a ratio against a baseline measured
// in the same run:
// - a batch of 200 lines whose every delay test the stand-in kernel holds for a scripted time,
//   measured by eight callers at once as the front end does, against ceil(200 / 4) times that
//   time (four tests of a batch run at once);
// - `subscription_save` of 1,200 (and 300) lines against as many times the kernel's
//   configuration test of one line.
#include <benchmark/benchmark.h>

#include <atomic>
#include <future>
#include <thread>

#include <fmt/format.h>

#include "engine/kernel_config.h"
#include "engine/kernel_files.h"
#include "lines/testing/latency_fixture.h"

namespace {

using Clock = std::chrono::steady_clock;
using nlohmann::json;

double ms(Clock::duration d) { return std::chrono::duration<double, std::milli>(d).count(); }

void BM_BatchOf200Lines(benchmark::State& state) {
  constexpr int kLines = 200;
  constexpr int kDelayMs = 100;
  constexpr int kCallers = 8;
  for (auto _ : state) {
    lines::testing::LatencyHarness h;
    std::vector<std::pair<std::string, lines::Node>> stored;
    for (int i = 0; i < kLines; ++i)
      stored.emplace_back(fmt::format("l{:03}", i), lines::testing::http_line(fmt::format("Line {}", i)));
    h.store_lines(stored);
    h.control(json{{"delay_sleep_ms", kDelayMs}, {"delay_ms", 50}});
    auto begun = h.run(h.latency->begin_batch(false));
    if (!begun) {
      state.SkipWithError(begun.error().text.c_str());
      return;
    }
    // The shared test kernel is started by the first test; the figure is of the measurements.
    auto warm = h.run(h.latency->test_line_in_batch(begun->id, "l000"));
    if (!warm) {
      state.SkipWithError(warm.error().text.c_str());
      return;
    }
    std::atomic<int> next{1};
    std::atomic<int> failures{0};
    const auto t0 = Clock::now();
    {
      std::vector<std::jthread> callers;
      for (int c = 0; c < kCallers; ++c) {
        callers.emplace_back([&] {
          for (int i = next.fetch_add(1); i < kLines; i = next.fetch_add(1)) {
            auto r = h.run(h.latency->test_line_in_batch(begun->id, fmt::format("l{:03}", i)));
            if (!r || r->status != "success") failures.fetch_add(1);
          }
        });
      }
    }
    const double wall = ms(Clock::now() - t0);
    if (failures.load() > 0) {
      state.SkipWithError("a line test failed");
      return;
    }
    // 199 lines measured here, four at a time.
    const double baseline = static_cast<double>((kLines - 1 + 3) / 4) * kDelayMs;
    state.counters["wall_ms"] = wall;
    state.counters["baseline_ms"] = baseline;
    state.counters["ratio"] = wall / baseline;
  }
}
BENCHMARK(BM_BatchOf200Lines)->Iterations(1)->Unit(benchmark::kMillisecond)->UseRealTime();

// The account's maximum, and a quarter of it, whose figure stays within the save's 60 s budget
// even on a machine too busy for 1,200 kernel tests in a minute.
void BM_SaveOfLines(benchmark::State& state) {
  const int kLines = static_cast<int>(state.range(0));
  for (auto _ : state) {
    lines::testing::LatencyHarness h;
    lines::SubscriptionSaveRequest request;
    request.name = "账号线路";
    request.url = h.subscriptions->refresh_address;
    for (int i = 0; i < kLines; ++i) request.nodes.push_back(lines::testing::http_line(fmt::format("Line {}", i)));

    // Baseline: the kernel's configuration test of one line, timed over a sample.
    constexpr int kSample = 40;
    auto line = lines::build_line_config(request.nodes[0]);
    auto launch = engine::prepare_kernel_launch(h.install.paths);
    if (!launch) {
      state.SkipWithError(launch.error().text.c_str());
      return;
    }
    const auto b0 = Clock::now();
    for (int i = 0; i < kSample; ++i) {
      if (!engine::validate_kernel_config(*launch, launch->work_dir, line->text)) {
        state.SkipWithError("kernel test failed");
        return;
      }
    }
    const double one = ms(Clock::now() - b0) / kSample;

    const auto t0 = Clock::now();
    auto saved = lines::save_subscription(*h.subscriptions, request);
    const double wall = ms(Clock::now() - t0);
    if (!saved) {
      state.SkipWithError(saved.error().text.c_str());
      return;
    }
    state.counters["one_test_ms"] = one;
    state.counters["wall_ms"] = wall;
    state.counters["baseline_ms"] = one * kLines;
    state.counters["ratio"] = wall / (one * kLines);
  }
}
BENCHMARK(BM_SaveOfLines)->Arg(1200)->Arg(300)->Iterations(1)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
