// The kernel's own steps on a configuration, the baseline of connecting in the running program:
// its start until its controller answers (asked every millisecond, so the baseline loses no time
// to a pause). A connect with no kernel running tests no configuration, so neither does the
// baseline. The start is the engine's local start, which also selects the line's group member and
// verifies the groups, as connecting must.
//
//   kernel_steps <configuration file> <runs>
//
// The configuration file is the program's own saved one (read through the private store, whose
// key lies beside it). Runs the kernel stand-in from a private installation on the configuration's own ports and
// prints {"median_ms", "worst_ms"} of the start and the configuration's size.
#include <cstdio>
#include <vector>

#include <fmt/format.h>

#include "bench/report.h"
#include "engine/kernel_config.h"
#include "engine/kernel_files.h"
#include "lines/testing/connect_fixture.h"
#include "storage/private_store.h"

int main(int argc, char** argv) {
  using namespace std::chrono_literals;
  if (argc != 3) {
    std::fprintf(stderr, "usage: kernel_steps <configuration file> <runs>\n");
    return 2;
  }
  auto saved = storage::read_private_cache(argv[1]);
  if (!saved || saved->empty()) {
    std::fprintf(stderr, "kernel_steps: cannot read %s\n", argv[1]);
    return 1;
  }
  const std::string config = std::move(*saved);
  const int runs = std::atoi(argv[2]);
  lines::testing::ConnectHarness h(engine::kMixedPort);
  h.start.readiness = {engine::kControllerReadyLimit, 1ms};
  std::vector<double> totals;
  for (int i = 0; i < runs; ++i) {
    auto files = engine::prepare_kernel_launch(h.install.paths);
    if (!files) {
      std::fprintf(stderr, "kernel_steps: %s\n", files.error().text.c_str());
      return 1;
    }
    auto t0 = std::chrono::steady_clock::now();
    auto started = engine::start_local_kernel(h.start, engine::LocalStartRequest{config});
    auto t1 = std::chrono::steady_clock::now();
    if (!started) {
      std::fprintf(stderr, "kernel_steps: %s\n", started.error().text.c_str());
      return 1;
    }
    (void)engine::stop_kernel(h.stop, false);
    totals.push_back(bench::milliseconds(t1 - t0));
  }
  std::printf("{\"median_ms\": %.3f, \"worst_ms\": %.3f, \"config_bytes\": %zu}\n", bench::median(totals),
              *std::max_element(totals.begin(), totals.end()), config.size());
  return 0;
}
