#pragma once
// Latency tests and subscription saves over the stand-in kernel installed under a temporary root,
// with a signed-in account whose fingerprint a test can change, and the stand-in's scripted
// faults (PELK_STANDIN_CONTROL) shared by every kernel the test starts.
#include <atomic>
#include <chrono>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "base/clock.h"
#include "base/gate.h"
#include "base/runtime.h"
#include "engine/kernel_config.h"
#include "engine/test_kernel.h"
#include "lines/latency.h"
#include "lines/rules_env.h"
#include "lines/subscription_commands.h"
#include "platform/child_processes.h"

namespace lines::testing {

// The limit of every exchange with a stand-in kernel that answers (its start, its readiness, a
// delay test, a wait for a test slot): no loaded machine outlasts it, so only a fault decides a
// test's outcome.
inline constexpr std::chrono::milliseconds kLocalExchangeLimit = std::chrono::seconds(60);
// One readiness request of a starting test kernel; the next is tried after it.
inline constexpr std::chrono::milliseconds kReadyAttemptLimit = std::chrono::seconds(10);

// The account's fingerprint as the test sets it; no native lines.
class FakeNativeLines final : public NativeLineAccess {
 public:
  base::Result<std::string> session_fingerprint() override;
  base::Result<NativeGrant> resolve(std::string_view node_id) override;
  bool still_authorised(const NativeGrant& grant) override;
  base::Result<std::string> fill_native_entries(std::string config) override;
  void set_fingerprint(std::optional<std::string> fingerprint);

 private:
  std::mutex mutex_;
  std::optional<std::string> fingerprint_ = std::string(64, 'a');
};

// The harness's kernel configuration tests: the stand-in kernel with the harness's scripted
// faults, counted; told so, they pass without starting it.
class CountedConfigTests final : public engine::ConfigTester {
 public:
  explicit CountedConfigTests(engine::ConfigTestOptions options) : kernel_(std::move(options)) {}
  base::Status test(const engine::KernelLaunch& kernel, std::string_view config) override;

  std::atomic<int> count{0};
  std::atomic<bool> pass_without_kernel{false};

 private:
  engine::KernelConfigTester kernel_;
};

// An http line through 127.0.0.1:`port`.
Node http_line(std::string name, std::uint16_t port = 1);

struct LatencyHarness {
  explicit LatencyHarness(const base::Clock& clock = base::system_clock(),
                          std::chrono::milliseconds slot_wait = kLocalExchangeLimit);
  ~LatencyHarness();

  // Stores the account subscription (id "1") with these lines (entry id, line).
  void store_lines(const std::vector<std::pair<std::string, Node>>& lines);
  // Replaces the stand-in's scripted faults.
  void control(const nlohmann::json& faults);
  template <class T>
  T run(base::Task<T> task) {
    auto outcome = runtime.run_to_completion(std::move(task));
    if (!outcome) throw std::runtime_error("task did not complete");
    return std::move(*outcome);
  }
  std::filesystem::path latency_dir() const;
  // Work directories of test kernels that still exist.
  std::vector<std::string> work_dirs() const;

  engine::testing::Install install;
  // Before the service, so every test kernel has ended before the spawner goes.
  std::unique_ptr<platform::ChildProcesses> processes = platform::make_linux_child_processes();
  std::vector<std::pair<std::string, std::string>> control_env;
  base::Gate gate;
  std::atomic<std::uint64_t> generation{0};
  std::atomic<bool> shut_down{false};
  CurrentLineSlot current_line;
  FakeNativeLines native;
  // Holds the default policy.
  PolicySlot policy;
  // Set: measurements go through this running kernel's controller.
  std::optional<engine::ControllerEndpoint> user_kernel;
  // Set: called as each measurement, holding its test slot, asks for the running kernel.
  std::function<void()> on_user_kernel;
  std::mutex engine_lock;
  // Without an account: GEOIP lists other than LAN come only from the cache.
  std::unique_ptr<RulesEnv> rules;
  std::unique_ptr<CountedConfigTests> config_tests;
  std::unique_ptr<SubscriptionDeps> subscriptions;
  // Before the service, so that the runtime's threads are gone before the service they use.
  base::Runtime runtime{base::Runtime::Options{.workers = 2, .blocking_threads = 8}};
  std::unique_ptr<LatencyService> latency;
};

}  // namespace lines::testing
