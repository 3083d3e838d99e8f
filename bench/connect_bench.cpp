// The time of connecting a line (node_connect's body from nothing running to a kernel carrying the
// line) against the kernel's own steps measured in the same run: the configuration test, and the
// start with its readiness wait. The ratio shows what connecting adds on top of the kernel.
#include <benchmark/benchmark.h>

#include "base/testing/connect_proxy.h"
#include "engine/kernel_config.h"
#include "engine/kernel_files.h"
#include "lines/testing/connect_fixture.h"

namespace {

using Clock = std::chrono::steady_clock;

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
    std::string config;
    {
      std::lock_guard lock(h.engine.local_kernel_lock);
      config = h.engine.local_kernel->config;
    }
    (void)engine::stop_kernel(h.stop, false);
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

}  // namespace

BENCHMARK_MAIN();
