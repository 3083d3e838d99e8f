#include "lines/latency.h"

#include <algorithm>
#include <unordered_set>
#include <utility>

#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <fmt/format.h>

#include "base/hooks.h"
#include "base/json.h"
#include "lines/account_lines.h"
#include "lines/constants.h"
#include "lines/subscriptions.h"
#include "platform/paths.h"
#include "settings/overlay.h"

namespace lines {

namespace fs = std::filesystem;
using Steady = std::chrono::steady_clock;
using base::json::Json;
using base::json::OrderedJson;

namespace {

std::uint64_t whole_ms(Steady::duration d) {
  return static_cast<std::uint64_t>(std::chrono::duration_cast<std::chrono::milliseconds>(d).count());
}

std::uint64_t unix_ms(std::chrono::system_clock::time_point t) {
  auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(t.time_since_epoch()).count();
  return ms < 0 ? 0 : static_cast<std::uint64_t>(ms);
}

// The Node of the first account entry with this id (notice entries included).
std::optional<Node> find_account_node(const std::vector<Subscription>& subscriptions, std::string_view refresh,
                                      std::string_view id) {
  for (const auto& s : subscriptions) {
    if (!is_account_subscription(s, refresh)) continue;
    for (const auto& e : s.entries)
      if (e.id == id) return e.node;
  }
  return std::nullopt;
}

OrderedJson ordered(const std::string& text) { return OrderedJson::parse(text); }

}  // namespace

// ---- the result record -----------------------------------------------------------------------

std::string latency_status_from_error(const base::Error& error) {
  if (error.kind == base::ErrorKind::kCancelled) return "cancelled";
  if (error.kind == base::ErrorKind::kTimeout) return "timeout";
  if (error.text.find("取消") != std::string::npos) return "cancelled";
  if (error.text.find("超时") != std::string::npos) return "timeout";
  return "failed";
}

std::string encode_latency_result(const LatencyResult& r) {
  const Measurement& m = r.measurement;
  OrderedJson measurement = OrderedJson::object();
  measurement["metric"] = m.metric;
  measurement["sampleCount"] = m.samples_ms.size();
  measurement["samplesMs"] = m.samples_ms;
  measurement["sessionReused"] = m.session_reused;
  measurement["configurationMs"] = m.configuration_ms;
  measurement["queueMs"] = m.queue_ms;
  measurement["processStartMs"] = m.process_start_ms;
  measurement["preparationMs"] = m.preparation_ms;
  measurement["requestTotalMs"] = m.request_total_ms;
  measurement["totalMs"] = m.total_ms;
  measurement["transportRttMs"] = m.transport_rtt_ms ? OrderedJson(*m.transport_rtt_ms) : OrderedJson(nullptr);
  OrderedJson stages = OrderedJson::object();
  for (const auto& [name, ms] : m.stages) stages[name] = ms;
  measurement["stages"] = std::move(stages);
  measurement["cached"] = m.cached;
  measurement["measuredAtMs"] = m.measured_at_ms;
  OrderedJson out = OrderedJson::object();
  out["id"] = r.id;
  out["engine"] = "pelk";
  out["delayMs"] = r.delay_ms ? OrderedJson(*r.delay_ms) : OrderedJson(nullptr);
  out["status"] = r.status;
  out["error"] = r.error ? OrderedJson(*r.error) : OrderedJson(nullptr);
  out["measurement"] = std::move(measurement);
  return out.dump();
}

LatencyResult LatencyResultCache::record(std::string_view id, const base::Result<std::uint16_t>& outcome,
                                         std::chrono::system_clock::time_point now) {
  {
    std::lock_guard lock(mutex_);
    if (entries_.size() > kResultCacheMaxEntries) entries_.clear();
    if (outcome) {
      entries_.insert_or_assign(std::string(id), Entry{*outcome, now});
    } else if (auto it = entries_.find(id); it != entries_.end()) {
      entries_.erase(it);
    }
  }
  LatencyResult result;
  result.id = std::string(id);
  if (outcome) {
    result.delay_ms = *outcome;
    result.status = "success";
  } else {
    result.status = latency_status_from_error(outcome.error());
    result.error = outcome.error().text;
  }
  return result;
}

std::optional<LatencyResultCache::Entry> LatencyResultCache::find(std::string_view id) const {
  std::lock_guard lock(mutex_);
  auto it = entries_.find(id);
  if (it == entries_.end()) return std::nullopt;
  return it->second;
}

std::optional<std::uint16_t> LatencyResultCache::recent(std::string_view id, std::chrono::system_clock::time_point now,
                                                        std::chrono::system_clock::duration max_age) const {
  auto entry = find(id);
  if (!entry || now - entry->measured_at >= max_age) return std::nullopt;
  return entry->delay_ms;
}

std::size_t LatencyResultCache::size() const {
  std::lock_guard lock(mutex_);
  return entries_.size();
}

base::Result<std::string> fill_without_native_entries(std::string config) {
  auto doc = base::json::parse(config);
  if (!doc) return base::fail(std::string(kProbeConfigInvalidText));
  const Json& proxies = (*doc)["proxies"];
  if (proxies.is_array())
    for (const auto& p : proxies)
      if (p.is_object() && p.value("type", "") == kVexpathProtocol)
        return base::fail(std::string(kNativeEntriesUnavailableText));
  return config;
}

// ---- test slots ------------------------------------------------------------------------------

base::Task<TestSlots::Wait> TestSlots::acquire(Steady::duration limit) {
  namespace asio = boost::asio;
  std::shared_ptr<State> state = state_;
  asio::steady_timer timer(co_await asio::this_coro::executor);
  timer.expires_after(limit);
  auto initiate = [state, &timer](auto handler) {
    using Handler = decltype(handler);
    using Parked = base::detail::ParkedHandler<Handler, Wait>;
    std::unique_lock lock(state->mutex);
    if (state->closed || state->permits > 0) {
      const Wait now = state->closed ? Wait::kClosed : Wait::kAcquired;
      if (now == Wait::kAcquired) --state->permits;
      lock.unlock();
      Parked(std::move(handler)).complete(now);
      return;
    }
    auto waiter = std::make_shared<Waiter>();
    waiter->parked = std::make_unique<Parked>(std::move(handler));
    state->waiters.push_back(waiter);
    // Armed while the lock is held: no release can resume the waiter (and end the timer) first.
    timer.async_wait([state, waiter](const boost::system::error_code& ec) {
      if (ec) return;
      std::lock_guard expired(state->mutex);
      auto it = std::find(state->waiters.begin(), state->waiters.end(), waiter);
      if (it == state->waiters.end()) return;  // served meanwhile
      state->waiters.erase(it);
      waiter->parked->complete(Wait::kTimedOut);
    });
  };
  auto wait = asio::async_initiate<const asio::use_awaitable_t<>&, void(Wait)>(std::move(initiate), asio::use_awaitable);
  const Wait outcome = co_await std::move(wait);
  timer.cancel();
  co_return outcome;
}

std::size_t TestSlots::waiting() {
  std::lock_guard lock(state_->mutex);
  return state_->waiters.size();
}

void TestSlots::release() {
  std::lock_guard lock(state_->mutex);
  if (!state_->closed && !state_->waiters.empty()) {
    // Handed over directly, so a newcomer cannot take the slot from the longest waiter.
    auto waiter = std::move(state_->waiters.front());
    state_->waiters.pop_front();
    waiter->parked->complete(Wait::kAcquired);
    return;
  }
  ++state_->permits;
}

void TestSlots::close() {
  std::lock_guard lock(state_->mutex);
  state_->closed = true;
  for (auto& waiter : state_->waiters) waiter->parked->complete(Wait::kClosed);
  state_->waiters.clear();
}

// ---- the service -----------------------------------------------------------------------------

LatencyService::LatencyService(LatencyDeps deps) : deps_(std::move(deps)) {
  // Every neighbour is needed; a missing one is a wiring fault, not a runtime condition.
  base::require_hook(deps_.load_settings, "LatencyDeps::load_settings");
  base::require_hook(deps_.user_kernel, "LatencyDeps::user_kernel");
}

LatencyService::~LatencyService() {
  if (watchdog_.joinable()) {
    watchdog_.request_stop();
    watchdog_wake_.notify_all();
    watchdog_.join();
  }
  cancel_current_batch();
}

fs::path LatencyService::latency_dir() {
  auto cache = deps_.paths.cache_dir();
  if (!cache) return fs::path(kLatencyFolder);
  return *cache / kLatencyFolder;
}

std::shared_ptr<LatencyBatch> LatencyService::current_batch() {
  std::lock_guard lock(registry_lock_);
  return current_;
}

std::size_t LatencyService::running_tests() {
  std::lock_guard lock(running_lock_);
  return running_;
}

bool LatencyService::batch_expired(LatencyBatch& batch) {
  std::lock_guard lock(batch.usage_lock);
  if (batch.running > 0) return false;
  return deps_.clock.monotonic_now() - batch.last_use > kBatchIdleLimit;
}

bool LatencyService::batch_is_stale(LatencyBatch& batch) {
  if (batch.cancelled.load()) return true;
  if (batch_expired(batch)) return true;
  if (deps_.shut_down.load()) return true;
  if (deps_.generation.load() != batch.generation) return true;
  auto fingerprint = deps_.native.session_fingerprint();
  return !fingerprint || *fingerprint != batch.fingerprint;
}

std::shared_ptr<LatencyBatch> LatencyService::take_current_batch() {
  std::shared_ptr<LatencyBatch> batch;
  {
    std::lock_guard lock(registry_lock_);
    batch.swap(current_);
  }
  if (batch) {
    batch->cancelled.store(true);
    batch->slots.close();
  }
  return batch;
}

void LatencyService::stop_probe(LatencyBatch& batch) {
  std::unique_lock lock(batch.probe_lock, std::try_to_lock);
  // A start or another stop is under way; the start notices the cancellation itself.
  if (!lock.owns_lock()) return;
  std::shared_ptr<ProbeSession> session;
  session.swap(batch.probe);
  if (session) session->stop();
}

void LatencyService::cancel_current_batch() {
  if (auto batch = take_current_batch()) stop_probe(*batch);
}

void LatencyService::cancel() {
  cancel_current_batch();
  deps_.generation.fetch_add(1);
}

void LatencyService::cancel_latency_tests() {
  cancel_current_batch();
  deps_.generation.fetch_add(1);
  std::unique_lock lock(running_lock_);
  running_changed_.wait_for(lock, kCancelWaitLimit, [this] { return running_ == 0; });
}

void LatencyService::interrupt_latency_tests() {
  deps_.generation.fetch_add(1);
  auto batch = take_current_batch();
  if (!batch) return;
  boost::asio::post(deps_.runtime.blocking_executor(), [batch] { stop_probe(*batch); });
}

void LatencyService::start_watchdog() {
  std::call_once(watchdog_once_, [this] {
    watchdog_ = std::jthread([this](std::stop_token stop) {
      for (;;) {
        {
          std::unique_lock lock(watchdog_lock_);
          watchdog_wake_.wait_for(lock, stop, kWatchdogInterval, [] { return false; });
        }
        if (stop.stop_requested()) return;
        std::shared_ptr<LatencyBatch> expired;
        {
          std::lock_guard lock(registry_lock_);
          if (current_ && batch_expired(*current_)) expired.swap(current_);
        }
        if (expired) {
          expired->cancelled.store(true);
          expired->slots.close();
        }
        // Dropping the batch here ends its test kernel once no measurement holds it.
      }
    });
  });
}

// ---- the snapshot ----------------------------------------------------------------------------

base::Result<BatchSnapshot> LatencyService::build_snapshot() {
  BatchSnapshot snapshot;
  snapshot.fingerprint = TRY(deps_.native.session_fingerprint());
  snapshot.generation = deps_.generation.load();
  const auto subscriptions = TRY(store_.read(deps_.paths));
  for (const auto& s : *subscriptions) {
    if (!is_account_subscription(s, deps_.refresh_address)) continue;
    for (const auto& e : s.entries) snapshot.lines.insert_or_assign(e.id, BatchLine{e.node, std::nullopt});
  }
  const Policy policy = TRY(current_connection_policy(deps_.policy));
  const settings::Settings effective = TRY(deps_.load_settings());

  OrderedJson first = OrderedJson::array();
  first.push_back(snapshot.fingerprint);
  OrderedJson pairs = OrderedJson::array();
  for (const auto& [id, line] : snapshot.lines) pairs.push_back(OrderedJson::array({id, write_node(line.node)}));
  first.push_back(std::move(pairs));
  first.push_back(ordered(write_connection_policy(policy)));
  first.push_back(ordered(settings::write_advanced_settings_json(effective)));
  first.push_back(std::string(kQuickMode));

  settings::Settings latency_settings;
  latency_settings.ipv6 = effective.ipv6;
  latency_settings.dns_mode = effective.dns_mode;
  latency_settings.dns_servers = effective.dns_servers;

  Json combined;
  bool have_combined = false;
  // The combined configuration's outbound names, looked up once per line: a scan of the list
  // would make a batch of thousands of lines quadratic.
  std::unordered_set<std::string> combined_names;
  for (auto& [id, line] : snapshot.lines) {
    const bool native = line.node.protocol == kVexpathProtocol;
    if (native) {
      auto kvr = line.node.parameters.find(kKvrNodeIdKey);
      if (kvr != line.node.parameters.end() && kvr->is_string()) {
        auto grant = deps_.native.resolve(kvr->get<std::string>());
        if (grant) snapshot.natives.insert_or_assign(id, std::move(*grant));
        else snapshot.natives.insert_or_assign(id, grant.error().text);
      } else {
        snapshot.natives.insert_or_assign(id, std::string(kKvrIdInvalidText));
      }
    }
    auto built = build_line_config(line.node);
    if (!built) continue;
    auto overlaid = TRY(settings::apply_advanced_overlay(built->text, latency_settings, policy.doh_url));
    auto doc = TRY(base::json::parse(overlaid));
    if (!doc.is_object()) return base::fail(std::string(kProbeConfigInvalidText));
    Json nameserver = nullptr;
    if (doc.contains("dns") && doc["dns"].is_object() && doc["dns"].contains("nameserver"))
      nameserver = doc["dns"]["nameserver"];
    if (!doc.contains("dns") || !doc["dns"].is_object()) doc["dns"] = Json::object();
    doc["dns"]["proxy-server-nameserver"] = settings::add_default_bootstrap_dns(nameserver);
    auto filled = deps_.native.fill_native_entries(doc.dump());
    if (!filled) {
      if (native) continue;
      return std::unexpected(filled.error());
    }
    auto reparsed = base::json::parse(*filled);
    if (!reparsed || !reparsed->is_object()) return base::fail(std::string(kProbeConfigInvalidText));
    line.config = reparsed->dump();
    if (!have_combined) {
      combined = *reparsed;
      combined["proxies"] = Json::array();
      have_combined = true;
    }
    if (!combined["proxies"].is_array()) return base::fail(std::string(kOutboundInvalidText));
    const Json& proxies = (*reparsed)["proxies"];
    if (!proxies.is_array() || proxies.empty() || !proxies[0].is_object())
      return base::fail(std::string(kOutboundInvalidText));
    if (!combined_names.insert(id).second) continue;
    Json proxy = proxies[0];
    proxy["name"] = id;
    combined["proxies"].push_back(std::move(proxy));
  }
  if (have_combined) snapshot.combined = combined.dump();

  OrderedJson second = OrderedJson::array();
  for (const auto& [id, outcome] : snapshot.natives) {
    OrderedJson value = OrderedJson::object();
    if (const auto* grant = std::get_if<NativeGrant>(&outcome)) {
      OrderedJson bytes = OrderedJson::array();
      for (auto b : grant->fingerprint) bytes.push_back(b);
      value["Ok"] = std::move(bytes);
    } else {
      value["Err"] = std::get<std::string>(outcome);
    }
    second.push_back(OrderedJson::array({id, std::move(value)}));
  }
  try {
    snapshot.key = first.dump() + second.dump();
  } catch (const std::exception&) {
    return base::fail(std::string(kSnapshotInvalidText));
  }
  return snapshot;
}

base::Result<std::uint64_t> LatencyService::install_batch(BatchSnapshot snapshot, bool force,
                                                          std::uint64_t configuration_ms) {
  {
    std::shared_ptr<LatencyBatch> current;
    {
      std::lock_guard lock(registry_lock_);
      current = current_;
    }
    if (current && !force && current->key == snapshot.key && !batch_is_stale(*current)) {
      std::lock_guard usage(current->usage_lock);
      current->last_use = deps_.clock.monotonic_now();
      return current->id;
    }
  }
  auto batch = std::make_shared<LatencyBatch>();
  batch->key = std::move(snapshot.key);
  batch->fingerprint = std::move(snapshot.fingerprint);
  batch->generation = snapshot.generation;
  batch->lines = std::move(snapshot.lines);
  batch->natives = std::move(snapshot.natives);
  batch->combined = std::move(snapshot.combined);
  batch->configuration_ms = configuration_ms;
  batch->last_use = deps_.clock.monotonic_now();
  std::uint64_t id = 0;
  {
    std::lock_guard lock(registry_lock_);
    id = next_batch_id_++;
    batch->id = id;
    // The previous batch is not cancelled: tests holding it finish, but its id is no longer found.
    current_ = std::move(batch);
  }
  start_watchdog();
  return id;
}

base::Task<base::Result<BatchStart>> LatencyService::begin_batch(bool force) {
  auto permit = co_await deps_.connection_gate.async_acquire();
  std::function<base::Result<std::uint64_t>()> job = [this, force]() -> base::Result<std::uint64_t> {
    const auto t0 = Steady::now();
    auto snapshot = TRY(build_snapshot());
    return install_batch(std::move(snapshot), force, whole_ms(Steady::now() - t0));
  };
  auto task = base::run_blocking<std::uint64_t>(deps_.runtime, std::move(job), std::string(kBatchTaskText));
  auto id = co_await std::move(task);
  permit.release();
  if (!id) co_return std::unexpected(id.error());
  co_return BatchStart{*id, kBatchTtlMs};
}

// ---- one line --------------------------------------------------------------------------------

base::Task<base::Result<LatencyResult>> LatencyService::test_line_in_batch(std::uint64_t batch_id, std::string id) {
  std::shared_ptr<LatencyBatch> batch;
  {
    std::lock_guard lock(registry_lock_);
    if (!current_ || current_->id != batch_id) co_return base::fail(std::string(kBatchGoneText));
    batch = current_;
  }
  if (batch->cancelled.load() || batch_expired(*batch)) co_return base::fail(std::string(kBatchGoneText));
  {
    std::lock_guard usage(batch->usage_lock);
    batch->running += 1;
    batch->last_use = deps_.clock.monotonic_now();
  }
  struct EndUse {
    LatencyService& self;
    LatencyBatch& batch;
    ~EndUse() {
      std::lock_guard usage(batch.usage_lock);
      batch.running -= 1;
      batch.last_use = self.deps_.clock.monotonic_now();
    }
  } end_use{*this, *batch};
  // The wait for a slot is this task's; only the measurement takes a thread of the blocking pool.
  const auto queued = Steady::now();
  auto wait = batch->slots.acquire(deps_.slot_wait);
  const TestSlots::Wait slot = co_await std::move(wait);
  switch (slot) {
    case TestSlots::Wait::kTimedOut: co_return timed_out(kBatchQueueTimeoutText);
    case TestSlots::Wait::kClosed: co_return called_off(kProbeCancelledText);
    case TestSlots::Wait::kAcquired: break;
  }
  const std::uint64_t queue_ms = whole_ms(Steady::now() - queued);
  struct Running {
    LatencyService& self;
    LatencyBatch& batch;
    ~Running() {
      // Counted out before the slot is free, so the count never shows a fifth test while the
      // test that made room for it is still counted.
      {
        std::lock_guard lock(self.running_lock_);
        self.running_ -= 1;
      }
      self.running_changed_.notify_all();
      batch.slots.release();
    }
  };
  {
    std::lock_guard lock(running_lock_);
    running_ += 1;
  }
  Running running{*this, *batch};
  std::function<base::Result<LatencyResult>()> job = [this, batch, id, queue_ms]() {
    return test_batch_line(batch, id, queue_ms);
  };
  auto task = base::run_blocking<LatencyResult>(deps_.runtime, std::move(job), std::string(kBatchTaskText));
  auto result = co_await std::move(task);
  co_return result;
}

base::Result<LatencyResult> LatencyService::test_batch_line(const std::shared_ptr<LatencyBatch>& batch,
                                                            const std::string& id, std::uint64_t queue_ms) {
  if (batch_is_stale(*batch)) return called_off(kBatchStaleText);
  std::shared_ptr<LineSlot> slot;
  {
    std::lock_guard lock(batch->line_slots_lock);
    auto& entry = batch->line_slots[id];
    if (!entry) entry = std::make_shared<LineSlot>();
    slot = entry;
  }
  std::lock_guard slot_lock(slot->lock);
  auto line = batch->lines.find(id);
  if (line == batch->lines.end()) return base::fail(std::string(kLineNotInSnapshotText));
  auto still_same = [&]() -> bool {
    auto subscriptions = store_.read(deps_.paths);
    if (!subscriptions) return false;
    auto node = find_account_node(**subscriptions, deps_.refresh_address, id);
    return node && same_node(*node, line->second.node);
  };
  if (!still_same()) return base::fail(std::string(kSnapshotChangedText));
  if (auto native = batch->natives.find(id); native != batch->natives.end()) {
    if (const auto* grant = std::get_if<NativeGrant>(&native->second); grant && !deps_.native.still_authorised(*grant))
      return base::fail(std::string(kNativeGrantChangedText));
  }
  if (slot->kept) {
    const auto age = deps_.clock.monotonic_now() - slot->kept_at;
    const bool success = slot->kept->status == "success";
    if ((success && age < kReuseSuccessFor) || (!success && age < kReuseOtherFor)) {
      LatencyResult again = *slot->kept;
      again.measurement.cached = true;
      return again;
    }
  }
  const auto t1 = Steady::now();
  Measurement measurement;
  measurement.configuration_ms = batch->configuration_ms;
  measurement.queue_ms = queue_ms;
  auto outcome = measure_line_delay(batch, id, line->second.node, measurement);
  measurement.measured_at_ms = unix_ms(deps_.clock.system_now());
  measurement.total_ms = queue_ms + batch->configuration_ms + whole_ms(Steady::now() - t1);
  if (batch_is_stale(*batch) || !still_same()) return called_off(kStaleAfterMeasureText);
  LatencyResult result = cache_.record(id, outcome, deps_.clock.system_now());
  result.measurement = std::move(measurement);
  slot->kept = result;
  slot->kept_at = deps_.clock.monotonic_now();
  return result;
}

base::Result<std::uint16_t> LatencyService::measure_line_delay(const std::shared_ptr<LatencyBatch>& batch,
                                                               const std::string& id, const Node& node,
                                                               Measurement& measurement) {
  const auto started = Steady::now();
  struct Elapsed {
    Measurement& m;
    Steady::time_point started;
    ~Elapsed() { m.request_total_ms = whole_ms(Steady::now() - started); }
  } elapsed{measurement, started};
  TRY_STATUS(build_line_config(node));
  StalePredicate stale = [this, batch] { return batch_is_stale(*batch); };
  auto succeed = [&](std::uint16_t delay) -> base::Result<std::uint16_t> {
    measurement.metric = std::string(kLatencyMetric);
    measurement.samples_ms = {delay};
    return delay;
  };
  if (auto user = deps_.user_kernel()) {
    auto delay = TRY(request_kernel_delay(user->address, user->secret, id, stale, deps_.delay_request_limit,
                                          deps_.check_url));
    return succeed(delay);
  }

  std::shared_ptr<ProbeSession> session;
  {
    std::lock_guard lock(batch->probe_lock);
    if (batch->probe) {
      session = batch->probe;
      measurement.session_reused = true;
    } else if (batch->combined && !batch->probe_failure) {
      auto started_probe = [&]() -> base::Result<std::shared_ptr<ProbeSession>> {
        auto config = TRY(prepare_probe_config(*batch->combined));
        auto launch = TRY(engine::prepare_kernel_launch(deps_.paths));
        return start_probe_kernel(deps_.processes, launch, config, latency_dir() / fmt::format("batch-{}-0", batch->id), stale,
                                  deps_.probe_options);
      }();
      if (started_probe) {
        // A cancellation during the start leaves nothing behind for the batch to keep.
        if (batch->cancelled.load()) {
          started_probe->reset();
        } else {
          batch->probe = *started_probe;
          session = batch->probe;
        }
      } else {
        batch->probe_failure = started_probe.error().text;
      }
    }
  }
  if (!session) {
    if (batch_is_stale(*batch)) return called_off(kProbeCancelledText);
    const auto& line = batch->lines.find(id)->second;
    if (!line.config) return base::fail(std::string(kProbeNoLineConfigText));
    auto doc = base::json::parse(*line.config);
    if (!doc) return base::fail(std::string(kProbeConfigInvalidText));
    if ((*doc)["proxies"].is_array() && !(*doc)["proxies"].empty() && (*doc)["proxies"][0].is_object())
      (*doc)["proxies"][0]["name"] = id;
    auto config = TRY(prepare_probe_config(doc->dump()));
    auto launch = TRY(engine::prepare_kernel_launch(deps_.paths));
    session = TRY(start_probe_kernel(deps_.processes, launch, config,
                                     latency_dir() / fmt::format("isolated-{}", next_isolated_.fetch_add(1)), stale,
                                     deps_.probe_options));
  }
  measurement.process_start_ms = session->process_start_ms();
  if (batch_is_stale(*batch)) return called_off(kProbeCancelledText);
  auto delay = TRY(request_kernel_delay(session->address(), session->secret(), id, stale, deps_.delay_request_limit,
                                        deps_.check_url));
  return succeed(delay);
}

base::Task<base::Result<LatencyResult>> LatencyService::latency_once(std::string id) {
  auto begin = begin_batch(false);
  auto started = co_await std::move(begin);
  if (!started) co_return std::unexpected(started.error());
  auto test = test_line_in_batch(started->id, std::move(id));
  co_return co_await std::move(test);
}

base::Task<base::Result<std::uint16_t>> LatencyService::auto_latency() {
  const std::uint64_t start_generation = deps_.generation.load();
  std::function<base::Result<std::vector<LineSummary>>()> list = [this] {
    return list_account_lines(deps_.paths, deps_.refresh_address, deps_.current_line);
  };
  auto listing = base::run_blocking<std::vector<LineSummary>>(deps_.runtime, std::move(list),
                                                              std::string(kBatchTaskText));
  auto usable = co_await std::move(listing);
  if (!usable) co_return std::unexpected(usable.error());
  std::optional<std::uint16_t> best;
  std::string last_error(kNoUsableLineText);
  for (const auto& line : *usable) {
    if (deps_.generation.load() != start_generation) co_return called_off(kProbeCancelledText);
    auto once = latency_once(line.id);
    auto result = co_await std::move(once);
    if (!result) {
      last_error = result.error().text;
      continue;
    }
    if (result->delay_ms) {
      if (!best || *result->delay_ms < *best) best = *result->delay_ms;
    } else if (result->error) {
      last_error = *result->error;
    }
  }
  if (deps_.generation.load() != start_generation) co_return called_off(kProbeCancelledText);
  if (!best) co_return base::fail(std::move(last_error));
  co_return *best;
}

}  // namespace lines
