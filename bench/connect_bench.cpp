// The time of connecting a line (node_connect's body from nothing running to a kernel carrying the
// line) against the kernel's own steps measured in the same run: the configuration test, and the
// start with its readiness wait. The ratio shows what connecting adds on top of the kernel.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <vector>

#include <fmt/format.h>

#include "base/json.h"
#include "base/process.h"
#include "base/testing/connect_proxy.h"
#include "engine/kernel_config.h"
#include "engine/kernel_files.h"
#include "engine/readiness.h"
#include "lines/local_rules.h"
#include "lines/testing/connect_fixture.h"

namespace {

using Clock = std::chrono::steady_clock;

// The configuration the connect handed the kernel; the kernel is stopped after, so the kernel's
// own steps can be timed on the same configuration.
std::string take_config_and_stop(lines::testing::ConnectHarness& h) {
  std::string config;
  {
    std::lock_guard lock(h.engine.local_kernel_lock);
    config = *h.engine.local_kernel->config;
  }
  (void)engine::stop_kernel(h.stop, false);
  return config;
}

void BM_ConnectAgainstKernelSteps(benchmark::State& state) {
  lines::testing::ConnectHarness h;
  testsupport::ConnectProxy line;
  h.store_lines({{"a", h.http_line("A", line.port())}, {"b", h.http_line("B", line.port())}});
  double connect_ms = 0, test_ms = 0, start_ms = 0;
  std::int64_t runs = 0;
  for (auto _ : state) {
    auto t0 = Clock::now();
    auto connected = h.connect({.id = "a", .system_proxy = false});
    auto t1 = Clock::now();
    if (!connected) {
      state.SkipWithError(connected.error().text.c_str());
      break;
    }
    // The configuration the kernel runs, tested and started by the kernel steps alone.
    const std::string config = take_config_and_stop(h);
    auto files = engine::prepare_kernel_launch(h.install.paths);
    auto t2 = Clock::now();
    auto tested = engine::validate_kernel_config(*files, files->work_dir, config, h.start.test_options);
    auto t3 = Clock::now();
    auto started = engine::start_local_kernel(h.start, engine::LocalStartRequest{config});
    auto t4 = Clock::now();
    if (!tested || !started) {
      state.SkipWithError("kernel step failed");
      break;
    }
    (void)engine::stop_kernel(h.stop, false);
    auto ms = [](auto d) { return std::chrono::duration<double, std::milli>(d).count(); };
    connect_ms += ms(t1 - t0);
    test_ms += ms(t3 - t2);
    start_ms += ms(t4 - t3);
    ++runs;
  }
  if (runs == 0) return;
  state.counters["connect_ms"] = connect_ms / static_cast<double>(runs);
  state.counters["test_ms"] = test_ms / static_cast<double>(runs);
  state.counters["start_ready_ms"] = start_ms / static_cast<double>(runs);
  state.counters["ratio"] = connect_ms / (test_ms + start_ms);
}
BENCHMARK(BM_ConnectAgainstKernelSteps)->Iterations(10)->Unit(benchmark::kMillisecond);

// The rule step of the shipped program for the "local" source: the advanced overlay and the
// built-in split lists, which make the configuration several hundred kilobytes, on the harness's
// free port (moved by a text edit in the text form, which costs nothing measurable).
struct SplitListRules final : lines::RuleApplier {
  base::Result<std::string> apply(std::string_view, std::string_view config, const settings::Settings& s) override {
    std::string text = TRY(lines::build_local_split_config(config, s, slot));
    const std::string from = fmt::format("\"mixed-port\":{}", engine::kMixedPort);
    auto at = text.find(from);
    if (at == std::string::npos) return base::fail("no mixed-port in the configuration");
    text.replace(at, from.size(), fmt::format("\"mixed-port\":{}", port));
    return text;
  }
  std::optional<base::Result<nlohmann::json>> apply_document(std::string_view, std::string_view config,
                                                             const settings::Settings& s) override {
    auto doc = lines::build_local_split_document(config, s, slot);
    if (doc) (*doc)["mixed-port"] = port;
    return doc;
  }
  lines::PolicySlot slot;
  std::uint16_t port = 0;
};

// The kernel alone on a runtime configuration: launched with it on standard input, until its
// controller answers (asked every millisecond).
base::Result<double> kernel_start_and_ready_ms(lines::testing::ConnectHarness& h, const std::string& runtime_config) {
  using namespace std::chrono_literals;
  auto doc = TRY(base::json::parse(runtime_config));
  engine::ControllerEndpoint endpoint;
  endpoint.address = doc["external-controller"].get<std::string>();
  endpoint.secret = doc["secret"].get<std::string>();
  auto files = TRY(engine::prepare_kernel_launch(h.install.paths));
  base::ProcessOptions o;
  o.executable = files.executable.string();
  o.args = engine::build_kernel_args(false, "-", files.work_dir);
  o.working_dir = files.work_dir.string();
  o.env_add = h.start.test_options.env_add;
  o.stdin_mode = base::StreamMode::kPipe;
  o.stdout_mode = base::StreamMode::kNull;
  o.stderr_mode = base::StreamMode::kNull;
  auto t0 = Clock::now();
  auto child = TRY(h.processes->spawn_tied(o));
  auto feeder = TRY(engine::feed_config_stdin(child, runtime_config));
  auto ready = engine::wait_controller_ready(endpoint, {engine::kControllerReadyLimit, 1ms});
  auto t1 = Clock::now();
  feeder.join();
  (void)child.kill();
  (void)child.wait_for(engine::kControllerReadyLimit);
  TRY_STATUS(ready);
  return std::chrono::duration<double, std::milli>(t1 - t0).count();
}

// Twenty connects from nothing running with the split lists, against the
// kernel's own start and readiness on each connect's runtime configuration.
void BM_ConnectWithSplitLists(benchmark::State& state) {
  lines::testing::ConnectHarness h;
  h.start.readiness = {engine::kControllerReadyLimit, std::chrono::milliseconds(1)};
  SplitListRules rules;
  rules.port = h.mixed;
  rules.slot.replace(h.policy);
  h.fakes.rules = &rules;
  testsupport::ConnectProxy line;
  h.store_lines({{"a", h.http_line("A", line.port())}, {"b", h.http_line("B", line.port())}});
  std::vector<double> connects, kernels;
  std::size_t bytes = 0;
  for (auto _ : state) {
    auto t0 = Clock::now();
    auto connected = h.connect({.id = "a", .system_proxy = false});
    auto t1 = Clock::now();
    if (!connected) {
      state.SkipWithError(connected.error().text.c_str());
      return;
    }
    const std::string config = take_config_and_stop(h);
    auto kernel = kernel_start_and_ready_ms(h, config);
    if (!kernel) {
      state.SkipWithError(kernel.error().text.c_str());
      return;
    }
    connects.push_back(std::chrono::duration<double, std::milli>(t1 - t0).count());
    kernels.push_back(*kernel);
    bytes = config.size();
  }
  auto median = [](std::vector<double> v) {
    std::sort(v.begin(), v.end());
    return v[v.size() / 2];
  };
  state.counters["config_kib"] = static_cast<double>(bytes) / 1024;
  state.counters["connect_worst_ms"] = *std::max_element(connects.begin(), connects.end());
  state.counters["connect_median_ms"] = median(connects);
  state.counters["kernel_worst_ms"] = *std::max_element(kernels.begin(), kernels.end());
  state.counters["kernel_median_ms"] = median(kernels);
  state.counters["worst_ratio"] = state.counters["connect_worst_ms"] / state.counters["kernel_worst_ms"];
  state.counters["median_ratio"] = state.counters["connect_median_ms"] / median(kernels);
}
BENCHMARK(BM_ConnectWithSplitLists)->Iterations(20)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
