// Figures of latency tests and subscription saves, each against a baseline measured in the same
// run, printed as scripts/bench's rows:
// - batches of 200, 1,200 and 5,000 lines whose every delay test the stand-in kernel holds for a
//   scripted time, measured by eight callers at once as the front end does, from the batch's
//   begin (its snapshot of every line's configuration) through the first test, whose start of the
//   batch's kernel a user waits for too, to the last answer, against ceil(lines / 4) times that
//   time (four tests of a batch run at once);
// - `subscription_save` of 1,200 (and, for information, 300) lines against as many times the
//   kernel's configuration test of one line.
#include <atomic>
#include <cstdio>
#include <thread>

#include <fmt/format.h>

#include "bench/report.h"
#include "engine/kernel_config.h"
#include "engine/kernel_files.h"
#include "lines/testing/latency_fixture.h"

namespace {

using Clock = std::chrono::steady_clock;
using nlohmann::json;

[[noreturn]] void fail(const std::string& text) {
  std::fprintf(stderr, "latency_bench: %s\n", text.c_str());
  std::exit(1);
}

std::string count_text(int count) {
  return count >= 1000 ? fmt::format("{},{:03}", count / 1000, count % 1000) : fmt::format("{}", count);
}

void batch_of_lines(int count) {
  constexpr int kDelayMs = 100;
  constexpr int kCallers = 8;
  constexpr double kGoal = 1.1;
  lines::testing::LatencyHarness h;
  std::vector<std::pair<std::string, lines::Node>> stored;
  for (int i = 0; i < count; ++i)
    stored.emplace_back(fmt::format("l{:04}", i), lines::testing::http_line(fmt::format("Line {}", i)));
  h.store_lines(stored);
  h.control(json{{"delay_sleep_ms", kDelayMs}, {"delay_ms", 50}});
  const auto t0 = Clock::now();
  auto begun = h.run(h.latency->begin_batch(false));
  if (!begun) fail(begun.error().text);
  const double begin_ms = bench::milliseconds(Clock::now() - t0);
  std::atomic<int> next{0};
  std::atomic<int> failures{0};
  {
    std::vector<std::jthread> callers;
    for (int c = 0; c < kCallers; ++c) {
      callers.emplace_back([&] {
        for (int i = next.fetch_add(1); i < count; i = next.fetch_add(1)) {
          auto r = h.run(h.latency->test_line_in_batch(begun->id, fmt::format("l{:04}", i)));
          if (!r || r->status != "success") failures.fetch_add(1);
        }
      });
    }
  }
  const double wall = bench::milliseconds(Clock::now() - t0);
  if (failures.load() > 0) fail(fmt::format("{} of the batch's line tests failed", failures.load()));
  const int rounds = (count + 3) / 4;
  const double baseline = static_cast<double>(rounds) * kDelayMs;
  bench::report_ratio(fmt::format("latency batch of {} lines", count_text(count)), bench::ms_text(wall),
                      fmt::format("{}, {} rounds of a {} ms test", bench::ms_text(baseline), rounds, kDelayMs),
                      wall / baseline, bench::Goal::kAtMost, kGoal,
                      fmt::format("eight callers; the begin (every line's configuration) {} and the batch's kernel "
                                  "start included",
                                  bench::ms_text(begin_ms)));
}

void save_of_lines(int count, bool held_to_goal) {
  lines::testing::LatencyHarness h;
  lines::SubscriptionSaveRequest request;
  request.name = "账号线路";
  request.url = h.subscriptions->refresh_address;
  for (int i = 0; i < count; ++i) request.nodes.push_back(lines::testing::http_line(fmt::format("Line {}", i)));

  // Baseline: the kernel's configuration test of one line, timed over a sample.
  constexpr int kSample = 40;
  auto line = lines::build_line_config(request.nodes[0]);
  if (!line) fail(line.error().text);
  auto launch = engine::prepare_kernel_launch(h.install.paths);
  if (!launch) fail(launch.error().text);
  const auto b0 = Clock::now();
  for (int i = 0; i < kSample; ++i) {
    if (!engine::validate_kernel_config(*launch, launch->work_dir, line->text)) fail("the kernel refused one line");
  }
  const double one = bench::milliseconds(Clock::now() - b0) / kSample;

  const auto t0 = Clock::now();
  auto saved = lines::save_subscription(*h.subscriptions, request);
  const double wall = bench::milliseconds(Clock::now() - t0);
  if (!saved) fail(saved.error().text);
  const std::string lines = count_text(count);
  const std::string what = fmt::format("subscription_save of {} lines", lines);
  const std::string figure = bench::ms_text(wall);
  const std::string baseline = fmt::format("{}, {} one-line kernel tests", bench::ms_text(one * count), lines);
  const std::string detail = fmt::format("one test {:.1f} ms", one);
  if (held_to_goal) {
    bench::report_ratio(what, figure, baseline, wall / (one * count), bench::Goal::kAtMost, 0.1, detail);
  } else {
    bench::report_info(what, figure, baseline, wall / (one * count), detail);
  }
}

}  // namespace

int main() {
  for (int count : {200, 1200, 5000}) batch_of_lines(count);
  save_of_lines(1200, true);
  save_of_lines(300, false);
  return 0;
}
