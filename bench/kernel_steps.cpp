// The kernel's own steps on a configuration, the baseline of connecting in the running program:
// one integrity check of the client's kernel executable (its SHA-256 against the record the build
// embedded, as every start of the kernel checks it), then the launch of the kernel until its
// controller first answers (asked every millisecond, so the baseline loses no time to a pause),
// and nothing the client does around them. A connect with no kernel running tests no
// configuration, so neither does the baseline.
//
//   kernel_steps <configuration file> <runs> <kernel executable>
//
// The configuration file is the program's own saved one (read through the private store, whose
// key lies beside it): the runtime configuration its kernel was started with. Each run hashes the
// client's kernel executable, then hands the kernel stand-in, from a private installation, that
// configuration with a controller address and secret of its own, as the program starts its
// kernel: the same arguments, the same executable descriptor, the configuration on standard
// input, the child tied to this process. Everything else the client does before the launch
// (reading and writing the configuration) and after readiness (selecting the line, committing
// the save) is left out. Prints {"median_ms", "worst_ms"} of the whole, the median of the hash
// alone and the configuration's size.
#include <algorithm>
#include <cstdio>
#include <thread>
#include <vector>

#include <fmt/format.h>

#include "base/json.h"
#include "bench/report.h"
#include "engine/kernel_config.h"
#include "engine/kernel_files.h"
#include "engine/readiness.h"
#include "engine/runtime_config.h"
#include "engine/test_kernel.h"
#include "platform/child_processes.h"
#include "storage/private_store.h"

namespace {

int fail(const std::string& text) {
  std::fprintf(stderr, "kernel_steps: %s\n", text.c_str());
  return 1;
}

}  // namespace

int main(int argc, char** argv) {
  using namespace std::chrono_literals;
  if (argc != 4) {
    std::fprintf(stderr, "usage: kernel_steps <configuration file> <runs> <kernel executable>\n");
    return 2;
  }
  base::ignore_sigpipe();
  auto saved = storage::read_private_cache(argv[1]);
  if (!saved || saved->empty()) return fail(fmt::format("cannot read {}", argv[1]));
  auto document = base::json::parse(*saved);
  if (!document || !document->is_object()) return fail("the saved configuration is not a JSON object");
  const int runs = std::atoi(argv[2]);
  if (runs < 1) return fail("runs must be at least 1");
  const std::filesystem::path kernel = argv[3];
  auto records = engine::kernel_records();
  if (!records || !records->is_array() || records->empty() || !(*records)[0].contains("sha256"))
    return fail("the build embedded no kernel record");
  const std::string expected = (*records)[0]["sha256"].get<std::string>();

  engine::testing::Install install;
  auto processes = platform::make_linux_child_processes();
  std::vector<double> totals;
  std::vector<double> hashes;
  std::size_t config_bytes = 0;
  for (int i = 0; i < runs; ++i) {
    auto files = engine::prepare_kernel_launch(install.paths);
    if (!files) return fail(files.error().text);
    auto runtime = engine::prepare_runtime_document(*document);
    if (!runtime) return fail(runtime.error().text);
    config_bytes = runtime->text.size();
    base::ProcessOptions o;
    o.executable = files->executable.string();
    if (files->executable_file) o.executable_fd = files->executable_file->get();
    o.args = engine::build_kernel_args(false, "-", files->work_dir);
    o.working_dir = files->work_dir.string();
    o.stdin_mode = base::StreamMode::kPipe;

    auto t0 = std::chrono::steady_clock::now();
    if (auto checked = engine::check_kernel_digest(kernel, expected); !checked) return fail(checked.error().text);
    hashes.push_back(bench::milliseconds(std::chrono::steady_clock::now() - t0));
    auto child = processes->spawn_tied(o);
    if (!child) return fail(child.error().text);
    auto feeder = engine::feed_config_stdin(*child, runtime->text);
    if (!feeder) return fail(feeder.error().text);
    auto ready = engine::wait_controller_ready(runtime->endpoint, {engine::kControllerReadyLimit, 1ms});
    auto t1 = std::chrono::steady_clock::now();
    (void)child->kill();
    (void)child->wait_for(engine::kControllerReadyLimit);
    feeder->join();
    if (!ready) return fail(ready.error().text);
    totals.push_back(bench::milliseconds(t1 - t0));
  }
  std::printf("{\"median_ms\": %.3f, \"worst_ms\": %.3f, \"hash_median_ms\": %.3f, \"config_bytes\": %zu}\n",
              bench::median(totals), *std::max_element(totals.begin(), totals.end()), bench::median(hashes),
              config_bytes);
  return 0;
}
