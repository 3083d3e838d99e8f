#pragma once
// The isolated test kernel: a second instance of the kernel executable that measures line delays
// without touching the user's connection. It runs in a work directory of its own under the cache
// directory's `latency` folder, with no proxy port, no groups and no rules, and its controller on
// a free 127.0.0.1 port guarded by a fresh secret. Its output goes to `worker.log` there.
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

#include "base/process.h"
#include "base/random.h"
#include "base/result.h"
#include "engine/kernel_files.h"
#include "lines/latency_constants.h"
#include "platform/child_processes.h"

namespace lines {

// Answers true once the measurement it belongs to should give up.
using StalePredicate = std::function<bool()>;

struct ProbeKernelOptions {
  // Added to the kernel's environment (tests script the stand-in kernel this way).
  std::vector<std::pair<std::string, std::string>> env_add;
  // From the start until the controller answers; also the limit of handing the kernel its configuration.
  std::chrono::milliseconds start_limit = kProbeStartLimit;
  // How long one readiness request may take before the next is tried.
  std::chrono::milliseconds ready_attempt = kProbeReadyAttempt;
};

// One started test kernel. Whoever lets the last reference go ends the process (when still
// running) and deletes the work directory with everything in it.
class ProbeSession {
 public:
  ProbeSession(std::filesystem::path work_dir, std::string address, std::string secret, std::string first_proxy);
  ~ProbeSession();
  ProbeSession(const ProbeSession&) = delete;
  ProbeSession& operator=(const ProbeSession&) = delete;

  const std::filesystem::path& work_dir() const { return work_dir_; }
  const std::string& address() const { return address_; }
  const std::string& secret() const { return secret_; }
  const std::string& first_proxy() const { return first_proxy_; }
  std::uint64_t process_start_ms() const { return process_start_ms_; }
  // The kernel's process id while it runs, else nothing.
  std::optional<int> pid();

  // Kills the kernel and waits for it; safe to call many times.
  void stop();

 private:
  friend base::Result<std::shared_ptr<ProbeSession>> start_probe_kernel(platform::ChildProcesses&,
                                                                        const engine::KernelLaunch&,
                                                                        std::string_view,
                                                                        const std::filesystem::path&,
                                                                        const StalePredicate&,
                                                                        const ProbeKernelOptions&,
                                                                        base::Random&);
  std::filesystem::path work_dir_;
  std::string address_;
  std::string secret_;
  std::string first_proxy_;
  std::uint64_t process_start_ms_ = 0;
  std::mutex child_lock_;
  std::optional<base::Child> child_;
  std::vector<std::thread> log_pump_;
};

// Empties the test kernels' work folder (`latency` under `cache_dir`): what is there was left by
// an earlier run, since this run has not started a test kernel yet. A missing folder is fine.
base::Status clear_latency_work(const std::filesystem::path& cache_dir);

// The configuration text parsed and written back compact; "测速配置无效" when it is not JSON.
base::Result<std::string> prepare_probe_config(std::string_view config);

// The test configuration of `config` (a JSON object text): no proxy port, no groups, no rules,
// direct mode, this controller and secret, unified delay; everything else kept. Answers the
// compact text and the name of the first proxy ("缺少测速节点" without one).
struct ProbeConfig {
  std::string text;
  std::string first_proxy;
};
base::Result<ProbeConfig> build_probe_config(std::string_view config, std::string_view address,
                                             std::string_view secret);

// Starts a test kernel for `config` in `work_dir` and waits (up to `options.start_limit` from the
// start) until its controller answers. The kernel is tied to the client's life through
// `processes`, as the user's kernel is: it holds the lines' credentials and must not outlive a
// client that is killed. Every failure releases what was built: the child is killed and the work
// directory deleted.
base::Result<std::shared_ptr<ProbeSession>> start_probe_kernel(platform::ChildProcesses& processes,
                                                               const engine::KernelLaunch& kernel,
                                                               std::string_view config,
                                                               const std::filesystem::path& work_dir,
                                                               const StalePredicate& stale,
                                                               const ProbeKernelOptions& options = {},
                                                               base::Random& random = base::system_random());

// One delay test of the proxy `name` through the controller at `address`, within `limit`, that
// fetches `check_url` through the line: the delay in milliseconds (1..9999) or one failure text.
// Gives up with "测速已取消" within about 25 ms of `stale` turning true.
base::Result<std::uint16_t> request_kernel_delay(std::string_view address, std::string_view secret,
                                                 std::string_view name, const StalePredicate& stale,
                                                 std::chrono::milliseconds limit = kDelayRequestLimit,
                                                 std::string_view check_url = kLatencyCheckUrl);

// The delay-test URL for `name` at `address`.
std::string kernel_delay_url(std::string_view address, std::string_view name,
                             std::string_view check_url = kLatencyCheckUrl);

}  // namespace lines
