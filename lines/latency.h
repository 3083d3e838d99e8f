#pragma once
// Latency tests of the account's lines. A batch freezes a snapshot of the lines with their test
// configurations, lets four lines measure at once, keeps recent results so repeated requests are
// answered from memory, and dies when it is cancelled, left idle for 30 s, or outdated by a change
// of the latency generation or of the signed-in account. A measurement goes through the user's
// running kernel when there is one, else through the batch's shared isolated test kernel, else
// through a test kernel for that line alone (lines/test_kernel).
//
// Lock order: the current batch slot before a batch's usage lock; neither is held while waiting
// for a test slot or for a job. A line's slot is held for its whole test, so two requests for one
// line of one batch run one after the other.
#include <array>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <variant>
#include <vector>

#include "base/clock.h"
#include "base/gate.h"
#include "base/result.h"
#include "base/runtime.h"
#include "engine/controller.h"
#include "engine/kernel_files.h"
#include "lines/connection_policy.h"
#include "lines/current_line.h"
#include "lines/latency_constants.h"
#include "lines/node.h"
#include "lines/subscriptions.h"
#include "lines/test_kernel.h"
#include "operator/native_connection.h"
#include "settings/advanced_settings.h"

namespace platform {
class Paths;
}

namespace lines {

// ---- the result record -----------------------------------------------------------------------

struct Measurement {
  std::string metric;
  std::vector<std::uint16_t> samples_ms;
  bool session_reused = false;
  std::uint64_t configuration_ms = 0;
  std::uint64_t queue_ms = 0;
  std::uint64_t process_start_ms = 0;
  std::uint64_t preparation_ms = 0;
  std::uint64_t request_total_ms = 0;
  std::uint64_t total_ms = 0;
  std::optional<std::uint64_t> transport_rtt_ms;
  std::map<std::string, std::uint64_t> stages;
  bool cached = false;
  std::uint64_t measured_at_ms = 0;
};

struct LatencyResult {
  std::string id;
  std::optional<std::uint16_t> delay_ms;
  std::string status;  // success, cancelled, timeout, failed
  std::optional<std::string> error;
  Measurement measurement;
};

// "cancelled" or "timeout" for an error of that kind. Any other error, such as a text from outside
// the client (the operator, the kernel), is read by its wording: "cancelled" when it holds "取消",
// else "timeout" when it holds "超时", else "failed".
std::string latency_status_from_error(const base::Error& error);

// Compact JSON: {id, engine, delayMs, status, error, measurement {metric, sampleCount, samplesMs,
// sessionReused, configurationMs, queueMs, processStartMs, preparationMs, requestTotalMs, totalMs,
// transportRttMs, stages, cached, measuredAtMs}}.
std::string encode_latency_result(const LatencyResult& result);

// Line id to the last successful delay; emptied once it holds more than 2000 entries.
class LatencyResultCache {
 public:
  struct Entry {
    std::uint16_t delay_ms = 0;
    std::chrono::system_clock::time_point measured_at;
  };
  // Success stores the delay, failure removes the line's entry; answers the record without its
  // measurement filled.
  LatencyResult record(std::string_view id, const base::Result<std::uint16_t>& outcome,
                       std::chrono::system_clock::time_point now);
  std::optional<Entry> find(std::string_view id) const;
  // The line's delay while its last success is younger than `max_age` at `now`.
  std::optional<std::uint16_t> recent(std::string_view id, std::chrono::system_clock::time_point now,
                                      std::chrono::system_clock::duration max_age = kRecentResultFor) const;
  std::size_t size() const;

 private:
  mutable std::mutex mutex_;
  std::map<std::string, Entry, std::less<>> entries_;
};

// ---- what latency tests need of their neighbours ---------------------------------------------

// A native line's authorisation as a batch resolved it: the line's fingerprint and the connection
// parameters the batch's still-authorised check compares with the snapshot.
struct NativeGrant {
  std::array<std::uint8_t, 32> fingerprint{};
  std::shared_ptr<const op::NativeConnection> connection;
};

// The signed-in account and its native lines.
class NativeLineAccess {
 public:
  virtual ~NativeLineAccess() = default;
  // Lowercase hex of the session token's digest; "请先登录" or "设备已下线，请重新登录".
  virtual base::Result<std::string> session_fingerprint() = 0;
  // The native line's connection parameters without refreshing a stale snapshot.
  virtual base::Result<NativeGrant> resolve(std::string_view node_id) = 0;
  virtual bool still_authorised(const NativeGrant& grant) = 0;
  // The configuration with the native proxy objects filled in for a latency test.
  virtual base::Result<std::string> fill_native_entries(std::string config) = 0;
};

// Until native line entries are built for latency tests, a configuration holding a native proxy
// answers "原生线路暂不支持测速" (the line then stays in the snapshot without a configuration);
// any other configuration passes unchanged.
base::Result<std::string> fill_without_native_entries(std::string config);

// Counting slots that a closing wakes with "closed". A waiter is a task that waits without
// holding a thread, so tests queued for a slot never take the blocking pool from other work.
class TestSlots {
 public:
  explicit TestSlots(std::size_t permits) : state_(std::make_shared<State>(permits)) {}
  enum class Wait { kAcquired, kTimedOut, kClosed };
  // Completes on the calling task's executor; a released slot goes to the longest waiter.
  base::Task<Wait> acquire(std::chrono::steady_clock::duration limit);
  void release();
  void close();
  // Callers waiting in `acquire` now.
  std::size_t waiting();

 private:
  struct Waiter {
    std::unique_ptr<base::detail::Parked<Wait>> parked;
  };
  // Shared with the waiters' timers, which may fire after the slots are gone.
  struct State {
    explicit State(std::size_t p) : permits(p) {}
    std::mutex mutex;
    std::size_t permits;
    bool closed = false;
    std::deque<std::shared_ptr<Waiter>> waiters;
  };
  std::shared_ptr<State> state_;
};

struct LatencyDeps {
  base::Runtime& runtime;
  // ConnectionGate: a batch is never built while a connect, switch or stop runs.
  base::Gate& connection_gate;
  // ProbeRuntime's latency generation and exit flag.
  std::atomic<std::uint64_t>& generation;
  std::atomic<bool>& shut_down;
  const platform::Paths& paths;
  // Starts test kernels tied to the client's life.
  platform::ChildProcesses& processes;
  // The operator's subscription-refresh address, which marks the account subscription.
  std::string refresh_address;
  const CurrentLineSlot& current_line;
  NativeLineAccess& native;
  // The connection policy the batch is built under.
  const PolicySlot& policy;
  // The effective advanced settings.
  std::function<base::Result<settings::Settings>()> load_settings;
  // The running user kernel's controller; a failure means none runs.
  std::function<base::Result<engine::ControllerEndpoint>()> user_kernel;
  ProbeKernelOptions probe_options = {};
  // How long a test waits for one of the batch's slots, and how long one delay test may take.
  std::chrono::milliseconds slot_wait = kBatchSlotWait;
  std::chrono::milliseconds delay_request_limit = kDelayRequestLimit;
  // The address each delay test fetches through the line (the local run points it at a stand-in).
  std::string check_url = std::string(kLatencyCheckUrl);
  const base::Clock& clock = base::system_clock();
};

struct BatchLine {
  Node node;
  std::optional<std::string> config;  // its own test configuration, when one could be built
};

struct LineSlot {
  std::mutex lock;
  std::optional<LatencyResult> kept;
  std::chrono::steady_clock::time_point kept_at;
};

struct LatencyBatch {
  LatencyBatch() : slots(kBatchTestSlots) {}

  std::uint64_t id = 0;
  std::string key;
  std::string fingerprint;
  std::uint64_t generation = 0;
  std::map<std::string, BatchLine, std::less<>> lines;
  std::map<std::string, std::variant<NativeGrant, std::string>, std::less<>> natives;
  std::optional<std::string> combined;  // every prepared line's proxy, named by its line id
  std::uint64_t configuration_ms = 0;
  TestSlots slots;
  std::atomic<bool> cancelled{false};

  std::mutex usage_lock;
  std::uint64_t running = 0;                       // guarded by usage_lock
  std::chrono::steady_clock::time_point last_use;  // guarded by usage_lock

  // Serialises starting and stopping the shared test kernel.
  std::mutex probe_lock;
  std::shared_ptr<ProbeSession> probe;  // guarded by probe_lock
  std::optional<std::string> probe_failure;  // guarded by probe_lock

  std::mutex line_slots_lock;
  std::map<std::string, std::shared_ptr<LineSlot>, std::less<>> line_slots;  // guarded by line_slots_lock
};

// The snapshot build's outcome before it becomes a batch.
struct BatchSnapshot {
  std::string key;
  std::string fingerprint;
  std::uint64_t generation = 0;
  std::map<std::string, BatchLine, std::less<>> lines;
  std::map<std::string, std::variant<NativeGrant, std::string>, std::less<>> natives;
  std::optional<std::string> combined;
};

struct BatchStart {
  std::uint64_t id = 0;
  std::uint64_t ttl_ms = 0;
};

// What a connect needs of the latency tests before it replaces the kernel.
class LatencyInterrupt {
 public:
  virtual ~LatencyInterrupt() = default;
  // Makes every batch stale at once and stops the current batch's test kernel without waiting.
  virtual void interrupt_latency_tests() = 0;
};

class LatencyService final : public LatencyInterrupt {
 public:
  explicit LatencyService(LatencyDeps deps);
  ~LatencyService();
  LatencyService(const LatencyService&) = delete;
  LatencyService& operator=(const LatencyService&) = delete;

  // `latency_batch_begin`: builds the snapshot under ConnectionGate on the blocking pool.
  base::Task<base::Result<BatchStart>> begin_batch(bool force);
  // `latency_batch_node`.
  base::Task<base::Result<LatencyResult>> test_line_in_batch(std::uint64_t batch_id, std::string id);
  // `node_latency`: a begin without force, then the line's test in that batch.
  base::Task<base::Result<LatencyResult>> latency_once(std::string id);
  // `node_auto_latency`: the smallest delay over the usable account lines, measured one by one.
  base::Task<base::Result<std::uint16_t>> auto_latency();
  // `latency_cancel`.
  void cancel();
  // Before the engine stops: cancels the batch and waits up to 2 s for running tests.
  void cancel_latency_tests();
  // Before a connect restarts the kernel: makes every batch stale at once and stops the current
  // batch's test kernel without waiting.
  void interrupt_latency_tests() override;
  // Takes the current batch out, cancels it and stops its test kernel.
  void cancel_current_batch();

  // Blocking: the snapshot build.
  base::Result<BatchSnapshot> build_snapshot();
  bool batch_is_stale(LatencyBatch& batch);
  std::optional<LatencyResultCache::Entry> cached_delay(std::string_view id) const { return cache_.find(id); }
  // The line's delay from a success younger than 30 s (what `node_prepare` goes by).
  std::optional<std::uint16_t> recent_delay(std::string_view id) const {
    return cache_.recent(id, deps_.clock.system_now());
  }
  // The current batch, for tests.
  std::shared_ptr<LatencyBatch> current_batch();
  std::size_t running_tests();
  // How often the subscription store was decoded, for tests.
  std::uint64_t store_decodes() const { return store_.decodes(); }

 private:
  base::Result<std::uint64_t> install_batch(BatchSnapshot snapshot, bool force, std::uint64_t configuration_ms);
  base::Result<LatencyResult> test_batch_line(const std::shared_ptr<LatencyBatch>& batch, const std::string& id,
                                              std::uint64_t queue_ms);
  base::Result<std::uint16_t> measure_line_delay(const std::shared_ptr<LatencyBatch>& batch, const std::string& id,
                                                 const Node& node, Measurement& measurement);
  std::shared_ptr<LatencyBatch> take_current_batch();
  static void stop_probe(LatencyBatch& batch);
  bool batch_expired(LatencyBatch& batch);
  void start_watchdog();
  std::filesystem::path latency_dir();

  LatencyDeps deps_;
  LatencyResultCache cache_;
  // Every line's test checks its line against the store before and after measuring.
  SubscriptionStoreCache store_;
  std::mutex registry_lock_;
  std::shared_ptr<LatencyBatch> current_;  // guarded by registry_lock_
  std::uint64_t next_batch_id_ = 1;        // guarded by registry_lock_
  std::atomic<std::uint64_t> next_isolated_{1};

  std::mutex running_lock_;
  std::condition_variable running_changed_;
  std::size_t running_ = 0;  // guarded by running_lock_

  std::once_flag watchdog_once_;
  std::jthread watchdog_;
  std::mutex watchdog_lock_;
  std::condition_variable_any watchdog_wake_;
};

}  // namespace lines
