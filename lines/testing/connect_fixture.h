#pragma once
// A client ready to connect lines in a test: the stand-in kernel installed under a temporary
// root, a file-backed registry with the user's proxy values, the real system proxy takeover, the
// state objects, a stored account subscription and the connect dependencies over all of them.
//
// Line configurations listen on the client's fixed port 18888. Tests that run beside others move
// the kernel to a free port: the fixture's rule step rewrites `mixed-port` after the advanced
// overlay, and the system proxy's port probe looks there (the proxy values still name 18888).
#include <cstdint>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "engine/test_kernel.h"
#include "lines/connect.h"
#include "network/kernel_view.h"
#include "network/system_proxy.h"
#include "platform/child_processes.h"
#include "platform/locks.h"
#include "platform/registry.h"

namespace lines::testing {

// Stores the account subscription (id "1", the operator's refresh address) with these lines
// (entry id, line) in the private file store under `paths`.
void store_account_lines(const platform::Paths& paths, const std::vector<std::pair<std::string, Node>>& lines);

struct ConnectHarness {
  // `mixed_port` 0 picks a free port; 18888 runs the kernel on the client's own port.
  explicit ConnectHarness(std::uint16_t mixed_port = 0);
  ~ConnectHarness();

  // Stores the account subscription with these lines (entry id, line).
  void store_lines(const std::vector<std::pair<std::string, Node>>& lines);
  // An http line through 127.0.0.1:`port`.
  static Node http_line(std::string name, std::uint16_t port);
  // Runs a task to its end from the test thread.
  template <class T>
  T run(base::Task<T> task) {
    auto outcome = runtime.run_to_completion(std::move(task));
    if (!outcome) throw std::runtime_error("task did not complete");
    return std::move(*outcome);
  }
  base::Result<std::string> connect(ConnectRequest request);
  // The local kernel's pid, or -1.
  int kernel_pid();
  // The select or url-test group's current member according to the kernel.
  std::string kernel_choice();

  std::uint16_t mixed;
  engine::testing::Install install;
  std::unique_ptr<platform::RegistryStore> registry;
  std::unique_ptr<platform::Locks> locks;
  std::unique_ptr<platform::ChildProcesses> processes = platform::make_linux_child_processes();
  engine::Lifecycle lifecycle;
  engine::ConnectionGate gate;
  network::ProxyRuntime proxy_runtime;
  proxy_guard::Runtime guard;
  engine::Runtime engine;
  tun_service::Runtime service;
  std::unique_ptr<network::EngineKernelView> view;
  std::unique_ptr<network::SystemProxy> proxy;
  // The settings, rule step, policy, latency tests, diagnostics and stop neighbours a connect
  // reaches. The rule step is the advanced overlay alone, with `mixed-port` moved to the harness's
  // port; the proxy release and the guard are the harness's real ones.
  struct Fakes final : settings::SettingsSource,
                       RuleApplier,
                       PolicyReader,
                       LatencyInterrupt,
                       DiagnosticSink,
                       engine::StopNeighbours {
    explicit Fakes(ConnectHarness& h) : harness(h) {}
    base::Result<settings::Settings> load() override;
    base::Result<std::string> apply(std::string_view line_id, std::string_view config,
                                    const settings::Settings& settings) override;
    base::Result<Policy> current() override;
    void interrupt_latency_tests() override;
    void note(std::string_view line) override;
    void cancel_latency_tests() override;
    void disable_proxy_guard() override;
    base::Status release_system_proxy() override;
    base::Status stop_service_kernel() override;
    ConnectHarness& harness;
    // The rule step to run in place of the overlay alone and the port move (a benchmark's real
    // split lists).
    RuleApplier* rules = nullptr;
  } fakes{*this};
  engine::LocalStartEnv start;
  engine::EngineStopEnv stop;
  CurrentLineSlot current_line;
  AutomaticMembers automatic;
  NoBackgroundService no_service;
  NoNativeLineEntries no_native;
  Policy policy;
  // Called each time a connect reads the policy (a test's marker of how far it got).
  std::function<void()> on_policy;
  updates::Updates updates;
  std::atomic<std::uint64_t> generation{0};
  // How often the connect interrupted and the stop cancelled the latency tests.
  std::atomic<int> latency_interrupts{0};
  std::atomic<int> latency_cancels{0};
  std::vector<std::string> diagnostics;
  std::mutex diagnostics_lock;
  // Before the runtime, so that the runtime's threads are gone before the dependencies they use.
  std::unique_ptr<ConnectDeps> deps;
  base::Runtime runtime{base::Runtime::Options{.workers = 2, .blocking_threads = 4}};
};

}  // namespace lines::testing
