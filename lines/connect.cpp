#include "lines/connect.h"

#include <atomic>
#include <cstdio>

#include "engine/lifecycle.h"
#include "base/json.h"
#include "engine/hot_switch.h"
#include "engine/kernel_config.h"
#include "engine/kernel_files.h"
#include "engine/network_owner.h"
#include "engine/retired_connections.h"
#include "network/guard_state.h"
#include "network/system_proxy.h"
#include "updates/constants.h"

namespace lines {

namespace {

using base::json::Json;

std::shared_ptr<void> time_stage(ConnectDeps& deps, std::string_view stage) {
  return deps.stages.time(std::string(stage));
}

base::Status check_connect_modes(const Policy& policy, bool system_proxy, bool tun) {
  if (system_proxy) {
    TRY_STATUS(check_mode_allowed(policy, "system"));
    if (tun) TRY_STATUS(check_mode_allowed(policy, "tun"));
    return {};
  }
  if (tun) return check_mode_allowed(policy, "tun");
  if (policy.allow_system_proxy || policy.allow_tun) return {};
  return base::fail(std::string(kEntranceClosedText));
}

// The engine lock is held for long stretches (a whole start, a configuration test), so it is
// only ever waited for on the blocking pool, never on the runtime's workers.
base::Task<base::Result<std::optional<engine::KernelNetworkOwner>>> running_kernel(ConnectDeps& deps) {
  auto task = read_running_kernel(deps);
  co_return co_await std::move(task);
}

base::Task<base::Result<engine::ControllerEndpoint>> running_controller(ConnectDeps& deps) {
  std::function<base::Result<engine::ControllerEndpoint>()> job = [&deps] {
    return engine::kernel_controller(deps.engine, deps.service);
  };
  auto task = base::run_blocking<engine::ControllerEndpoint>(deps.runtime, std::move(job), std::string(kBuildTaskText));
  co_return co_await std::move(task);
}

// Steps that only read: the configuration of the requested line with the rules, the TUN section
// and the companion lines, and where its kernel runs. The configuration is built once as a
// document; its compact text (`line.config`) is written when the native entries are in.
struct Built {
  ConnectConfig line;
  Json document;
  bool hosted = false;
  bool keep_running = false;  // a refresh lost the running line: keep it
  // The kernel's files as a native line's check opened and hashed them, for the start to run.
  std::optional<engine::KernelLaunch> kernel;
};

base::Result<bool> decide_hosting(ConnectDeps& deps, bool tun, const std::optional<engine::KernelNetworkOwner>& running) {
  if (tun) return true;
  if (running) return running->hosted;
  auto status = TRY(deps.hosted.service_status());
  if (status.state == "ready") return true;
  if (status.state == "notInstalled") return false;
  return base::fail(status.message);
}

base::Result<Built> build_configuration(ConnectDeps& deps, const ConnectRequest& request, bool tun,
                                        const std::optional<engine::KernelNetworkOwner>& running) {
  auto timer = time_stage(deps, kBuildStage);
  auto subscriptions = TRY(read_subscriptions(deps.paths));
  auto built = build_connect_config(subscriptions, deps.refresh_address, request.id, deps.automatic);
  if (!built) {
    if (request.refresh_only == true && request.apply_settings != true && is_line_missing_error(built.error()) &&
        running) {
      auto current = deps.current_line.get();
      if (current && current->id == request.id) return Built{{}, Json(), false, true, {}};
    }
    return std::unexpected(built.error());
  }
  auto settings = TRY(deps.settings.load());
  // The rules come from the subscription of the line the configuration starts from: for
  // automatic selection that is the first usable line, never the "automatic" id itself.
  Json doc;
  std::optional<std::string> text;
  if (auto document = deps.rules.apply_document(built->id, built->config, settings)) {
    doc = TRY(std::move(*document));
  } else {
    text = TRY(deps.rules.apply(built->id, built->config, settings));
  }
  bool hosted = TRY(decide_hosting(deps, tun, running));
  // The background service takes the TUN section in as text.
  if (hosted) text = TRY(deps.hosted.set_config_tun(text ? *text : base::json::dump(doc), settings, tun));
  if (text) {
    auto parsed = base::json::parse(*text);
    if (!parsed) return base::fail(std::string(kLineConfigInvalidText));
    doc = std::move(*parsed);
  }
  TRY(add_account_lines_to(doc, request.id, subscriptions, deps.refresh_address));
  built->config.clear();
  return Built{std::move(*built), std::move(doc), hosted, false, {}};
}

// The native entries, then the compact text when it is wanted, written into a buffer of the
// previous connect's size. A native line needs the kernel ready; what that check opened is kept
// in `kernel` for the start.
base::Result<std::string> prepare_native_line_config(ConnectDeps& deps, Json& doc, bool text_needed,
                                                     bool hot_update_first,
                                                     std::optional<engine::KernelLaunch>& kernel) {
  const KernelReady kernel_ready = [&deps, &kernel, hot_update_first]() -> base::Status {
    // A hot update starts nothing: the running kernel was checked when it started, and an update
    // it refuses checks the kernel before the start that follows (check_switch_config).
    if (hot_update_first) return {};
    std::shared_ptr<void> timer = deps.start.stages.time(std::string(engine::kStartIntegrityStage));
    kernel = TRY(engine::prepare_kernel_launch(deps.paths, deps.start.record_list));
    return {};
  };
  TRY_STATUS(deps.native.fill(doc, kernel_ready));
  if (!text_needed) return std::string();
  static std::atomic<std::size_t> last_size{0};
  std::string text;
  base::json::dump_into(text, doc, -1, last_size.load(std::memory_order_relaxed));
  last_size.store(text.size(), std::memory_order_relaxed);
  return text;
}

base::Task<base::Result<bool>> hot_update(ConnectDeps& deps, const std::string& config, bool hosted) {
  std::function<base::Result<bool>()> job = [&deps, &config, hosted]() -> base::Result<bool> {
    if (hosted) return deps.hosted.hot_update(config);
    return engine::hot_switch_local_kernel(deps.engine, config, engine::hot_switch_config);
  };
  auto task = base::run_blocking<bool>(deps.runtime, std::move(job), std::string(kHotUpdateTaskText));
  co_return co_await std::move(task);
}

base::Task<base::Status> start_kernel(ConnectDeps& deps, const std::string& config,
                                      std::shared_ptr<engine::NetworkOwnerGuard> owner, bool hosted,
                                      std::optional<Json> document,
                                      std::optional<engine::KernelLaunch> kernel = std::nullopt) {
  if (hosted) {
    std::function<base::Status()> job = [&deps, &config, owner]() { return deps.hosted.start(config, owner); };
    auto task = base::run_blocking<void>(deps.runtime, std::move(job), std::string(kHostedStartTaskText));
    co_return co_await std::move(task);
  }
  engine::LocalStartRequest request{config, std::move(owner), false, true, std::move(document), std::move(kernel)};
  auto task = engine::start_local_kernel_async(deps.runtime, deps.start, std::move(request));
  co_return co_await std::move(task);
}

void diagnose(ConnectDeps& deps, std::string_view line) { deps.diagnostics.note(line); }

base::Task<void> retired_cleanup(ConnectDeps& deps, engine::SwitchRecord record) {
  std::function<base::Status()> job = [&deps, &record]() {
    engine::RetiredCleanupEnv env{[&deps] { return engine::kernel_controller(deps.engine, deps.service); },
                                  deps.generation};
    return engine::close_retired_connections(env, record);
  };
  auto outcome = co_await deps.runtime.blocking(std::move(job));
  if (outcome && !*outcome && deps.generation.load() == record.generation)
    diagnose(deps, std::string(kCleanupSkippedPrefix) + outcome->error().text);
}

// Closes the replaced line's connections after the connect answered; never takes the gate.
[[gnu::noinline]] void start_retired_cleanup(ConnectDeps& deps, engine::SwitchRecord record) {
  deps.runtime.spawn(retired_cleanup(deps, std::move(record)));
}

}  // namespace

namespace {

// The members that hold a kernel run's controller, which differ between two runs of one line.
bool is_controller_key(std::string_view key) {
  return key == "external-controller" || key == "secret" || key == "external-ui";
}

// Whether two members of the top level are the same once the controller keys are left out.
bool same_member(std::string_view key, const Json& a, const Json& b) {
  if (key != "experimental" || !a.is_object() || !b.is_object()) return base::json::same_value(a, b);
  auto api_a = a.find("clash_api");
  auto api_b = b.find("clash_api");
  const bool object_a = api_a != a.end() && api_a->is_object();
  const bool object_b = api_b != b.end() && api_b->is_object();
  if (!object_a && !object_b) return base::json::same_value(a, b);
  Json copy_a = a, copy_b = b;
  for (Json* doc : {&copy_a, &copy_b}) {
    auto api = doc->find("clash_api");
    if (api == doc->end() || !api->is_object()) continue;
    for (auto name : {"external_controller", "secret"}) api->erase(name);
  }
  return base::json::same_value(copy_a, copy_b);
}

// Member by member, without copying either document: both are several hundred kilobytes.
bool same_apart_from_controller(const Json& a, const Json& b) {
  if (!a.is_object() || !b.is_object()) return false;
  auto ia = a.begin(), ib = b.begin();
  for (;;) {
    while (ia != a.end() && is_controller_key(ia.key())) ++ia;
    while (ib != b.end() && is_controller_key(ib.key())) ++ib;
    if (ia == a.end() || ib == b.end()) return ia == a.end() && ib == b.end();
    if (ia.key() != ib.key() || !same_member(ia.key(), ia.value(), ib.value())) return false;
    ++ia;
    ++ib;
  }
}

}  // namespace

bool same_kernel_config(std::string_view a, std::string_view b) {
  auto pb = base::json::parse(b);
  return pb && same_kernel_document(a, *pb);
}

bool same_kernel_document(std::string_view a, const Json& b) {
  auto pa = base::json::parse(a);
  return pa && same_apart_from_controller(*pa, b);
}

std::string describe_switch_failure(std::string_view error, const base::Status& rollback) {
  if (rollback) return "切换未完成：" + std::string(error) + "；已恢复原连接";
  return "切换未完成：" + std::string(error) + "；恢复原连接失败：" + rollback.error().text;
}

base::Task<base::Result<std::optional<engine::KernelNetworkOwner>>> read_running_kernel(ConnectDeps& deps) {
  std::function<base::Result<std::optional<engine::KernelNetworkOwner>>()> job = [&deps] {
    return engine::kernel_network_owner(deps.engine, deps.service);
  };
  auto task = base::run_blocking<std::optional<engine::KernelNetworkOwner>>(deps.runtime, std::move(job),
                                                                             std::string(kBuildTaskText));
  co_return co_await std::move(task);
}

base::Task<base::Result<engine::EngineStatus>> read_engine_state(ConnectDeps& deps) {
  std::function<base::Result<engine::EngineStatus>()> job = [&deps] {
    return engine::engine_runtime_state(deps.engine, deps.service);
  };
  auto task = base::run_blocking<engine::EngineStatus>(deps.runtime, std::move(job), std::string(kBuildTaskText));
  co_return co_await std::move(task);
}

base::Task<base::Status> check_switch_config(ConnectDeps& deps, std::string config, bool hosted,
                                             std::optional<engine::KernelLaunch>& kernel) {
  if (hosted && !engine::current_service_session(deps.service)) {
    auto status = deps.hosted.service_status();
    if (!status) co_return std::unexpected(status.error());
    if (!status->ready) co_return base::fail(status->message);
  }
  std::function<base::Status()> job = [&deps, &config, &kernel]() -> base::Status {
    if (!kernel) {
      std::shared_ptr<void> timer = deps.start.stages.time(std::string(engine::kStartIntegrityStage));
      kernel = TRY(engine::prepare_kernel_launch(deps.paths, deps.start.record_list));
    }
    return engine::validate_kernel_config(*kernel, kernel->work_dir, config, deps.start.test_options);
  };
  auto task = base::run_blocking<void>(deps.runtime, std::move(job), std::string(kPreflightTaskText));
  co_return co_await std::move(task);
}

base::Task<base::Status> switch_kernel(ConnectDeps& deps, std::string config,
                                       std::shared_ptr<engine::NetworkOwnerGuard> owner, bool hosted,
                                       std::optional<Json> document, std::optional<engine::KernelLaunch> kernel) {
  // `owner` lives in this frame until the switch ends, on every path.
  auto hot = hot_update(deps, config, hosted);
  auto switched = co_await std::move(hot);
  if (!switched) co_return std::unexpected(switched.error());
  if (*switched) co_return base::Status();

  auto read = running_kernel(deps);
  auto running = co_await std::move(read);
  if (!running) co_return std::unexpected(running.error());
  if (*running) {
    auto timer = time_stage(deps, kStopStage);
    // A built document is the configuration already read.
    std::optional<Json> reread;
    if (!document) {
      auto text_read = base::json::parse(config);
      if (!text_read) co_return std::unexpected(text_read.error());
      reread = std::move(*text_read);
    }
    const Json& parsed = document ? *document : *reread;
    std::function<base::Status()> stop = [&deps] { return engine::stop_kernel(deps.stop, true); };
    auto stop_task = base::run_blocking<void>(deps.runtime, std::move(stop), std::string(kStopOldKernelText));
    auto stopped = co_await std::move(stop_task);
    if (!stopped) co_return stopped;
    std::function<base::Status()> wait = [&deps, &parsed] { return engine::wait_ports_free(parsed, deps.start.ports); };
    auto wait_task = base::run_blocking<void>(deps.runtime, std::move(wait), std::string(kWaitPortsText));
    auto freed = co_await std::move(wait_task);
    if (!freed) co_return freed;
  }
  auto start = start_kernel(deps, config, owner, hosted, std::move(document), std::move(kernel));
  co_return co_await std::move(start);
}

base::Task<base::Status> restore_previous_connection(ConnectDeps& deps,
                                                     std::optional<engine::KernelNetworkOwner> previous) {
  if (previous) {
    auto task = switch_kernel(deps, previous->config, previous->owner, previous->hosted);
    co_return co_await std::move(task);
  }
  std::function<base::Status()> stop = [&deps] { return engine::stop_kernel(deps.stop, true); };
  auto task = base::run_blocking<void>(deps.runtime, std::move(stop), std::string(kRestoreTaskText));
  co_return co_await std::move(task);
}

base::Task<base::Status> set_line_system_proxy(ConnectDeps& deps, bool enable) {
  if (!enable) {
    std::function<base::Status()> release = [&deps] { return deps.proxy.release(); };
    auto task = base::run_blocking<void>(deps.runtime, std::move(release), std::string(kProxyReleaseTaskText));
    co_return co_await std::move(task);
  }
  if (auto live = engine::ensure_not_exiting(deps.lifecycle); !live) co_return live;
  std::function<base::Result<network::SystemProxyStatus>()> read = [&deps] { return deps.proxy.status(); };
  auto read_task = base::run_blocking<network::SystemProxyStatus>(deps.runtime, std::move(read), std::string(kBuildTaskText));
  auto status = co_await std::move(read_task);
  if (!status) co_return std::unexpected(status.error());
  if (status->active) {
    network::enable_proxy_guard(deps.guard);
    co_return base::Status();
  }
  // On this platform the proxy service is always the current user's.
  std::function<base::Result<std::string>()> service = [] { return std::string(kProxyService); };
  auto service_task = base::run_blocking<std::string>(deps.runtime, std::move(service), std::string(kProxyServiceTaskText));
  auto name = co_await std::move(service_task);
  if (!name) co_return std::unexpected(name.error());
  std::function<base::Status()> take = [&deps, &name] { return deps.proxy.set(*name, true); };
  auto take_task = base::run_blocking<void>(deps.runtime, std::move(take), std::string(kBuildTaskText));
  co_return co_await std::move(take_task);
}

// Steps 9 to 17: the configuration to run, built and filled on the blocking pool.
base::Task<base::Result<Built>> prepare_connection(ConnectDeps& deps, const ConnectRequest& request, bool tun,
                                                   const std::optional<engine::KernelNetworkOwner>& running,
                                                   bool apply_settings) {
  std::function<base::Result<Built>()> build = [&deps, &request, tun, &running] {
    return build_configuration(deps, request, tun, running);
  };
  auto build_task = base::run_blocking<Built>(deps.runtime, std::move(build), std::string(kBuildTaskText));
  auto built = co_await std::move(build_task);
  if (!built || built->keep_running) co_return built;
  // The compact text is for a kernel that runs (its hot update, its test, the record of the
  // switch) and for the background service; a local kernel started anew takes the document.
  const bool text_needed = built->hosted || running.has_value();
  const bool hot_update_first = running && running->hosted == built->hosted && !apply_settings;
  std::function<base::Result<std::string>()> native = [&deps, &built, text_needed, hot_update_first] {
    return prepare_native_line_config(deps, built->document, text_needed, hot_update_first, built->kernel);
  };
  auto native_task = base::run_blocking<std::string>(deps.runtime, std::move(native), std::string(kNativePrepareFailedText));
  auto prepared = co_await std::move(native_task);
  if (!prepared) co_return std::unexpected(prepared.error());
  built->line.config = std::move(*prepared);
  co_return built;
}

void finish_line(ConnectDeps& deps, const std::string& id, const Node& node) {
  if (id == kAutomaticLineId) {
    deps.current_line.clear();
  } else {
    deps.current_line.set(CurrentLine{id, node});
  }
}

// Steps from the decision to change the kernel to the system proxy takeover; a failure is the
// switch error that the rollback reports.
base::Task<base::Status> change_kernel(ConnectDeps& deps, const std::optional<engine::KernelNetworkOwner>& running,
                                       const std::string& config, Json& document,
                                       std::optional<engine::KernelLaunch>& kernel, bool hosted,
                                       bool apply_settings, bool system_proxy) {
  // The kernel is hashed at most once: the launch the preflight (or a native line's preparation)
  // checked is the one the start runs.
  if (running && running->hosted == hosted && !apply_settings) {
    auto hot = hot_update(deps, config, hosted);
    auto updated = co_await std::move(hot);
    if (!updated) co_return std::unexpected(updated.error());
    if (!*updated) {
      auto check = check_switch_config(deps, config, hosted, kernel);
      auto checked = co_await std::move(check);
      if (!checked) co_return checked;
      auto full = switch_kernel(deps, config, running->owner, hosted, std::move(document), std::move(kernel));
      auto switched = co_await std::move(full);
      if (!switched) co_return switched;
    }
  } else if (!running && !hosted) {
    deps.latency.interrupt_latency_tests();
    // Nothing runs, and the gate keeps it so: the switch's hot update and its second look would
    // both find no kernel. The new one is started from the document straight away.
    auto start = start_kernel(deps, config, nullptr, false, std::move(document), std::move(kernel));
    auto started = co_await std::move(start);
    if (!started) co_return started;
  } else {
    deps.latency.interrupt_latency_tests();
    if (running) {
      auto check = check_switch_config(deps, config, hosted, kernel);
      auto checked = co_await std::move(check);
      if (!checked) co_return checked;
    }
    auto full = switch_kernel(deps, config, running ? running->owner : nullptr, hosted, std::move(document),
                              std::move(kernel));
    auto switched = co_await std::move(full);
    if (!switched) co_return switched;
  }
  if (!system_proxy) co_return base::Status();
  auto proxy = set_line_system_proxy(deps, true);
  co_return co_await std::move(proxy);
}

// g++ 12 takes the recycled frame allocation of this coroutine for a mismatched new/delete pair
// (asio allocates and frees the frame through the same thread-info cache).
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"
base::Task<base::Result<std::string>> connect_line(ConnectDeps& deps, ConnectRequest request) {
  auto permit = co_await deps.gate.gate.async_acquire();
  if (auto live = engine::ensure_not_exiting(deps.lifecycle); !live) co_return std::unexpected(live.error());
  if (request.initialize) {
    auto read = running_kernel(deps);
    auto running = co_await std::move(read);
    if (!running) co_return std::unexpected(running.error());
    if (*running) co_return std::string(kEngineAnswer);
  }
  std::string mode = request.mode.value_or("system");
  if (mode != "system" && mode != "tun") co_return base::fail(std::string(kModeInvalidText));
  bool system_proxy = request.system_proxy.value_or(mode == "system");
  bool tun = request.tun.value_or(mode == "tun");
  bool refresh_only = request.refresh_only == true;
  bool apply_settings = request.apply_settings == true;

  auto policy = deps.policy.current();
  if (!policy) co_return std::unexpected(policy.error());
  if (auto allowed = check_connect_modes(*policy, system_proxy, tun); !allowed)
    co_return std::unexpected(allowed.error());
  if (updates::forced_update_pending(deps.updates)) co_return base::fail(std::string(updates::kForcedUpdatePendingText));

  auto read_previous = running_kernel(deps);
  auto previous = co_await std::move(read_previous);
  if (!previous) co_return std::unexpected(previous.error());

  auto prepare = prepare_connection(deps, request, tun, *previous, apply_settings);
  auto built = co_await std::move(prepare);
  if (!built) co_return std::unexpected(built.error());
  if (built->keep_running) co_return std::string(kEngineAnswer);
  const std::string& config = built->line.config;
  bool hosted = built->hosted;
  const auto& running = *previous;

  if (!apply_settings && running && running->hosted == hosted && same_kernel_document(running->config, built->document)) {
    if (system_proxy && !refresh_only) {
      auto proxy = set_line_system_proxy(deps, true);
      auto applied = co_await std::move(proxy);
      if (!applied) co_return std::unexpected(applied.error());
    }
    finish_line(deps, request.id, built->line.node);
    co_return std::string(kEngineAnswer);
  }

  auto generation = deps.generation.fetch_add(1) + 1;
  auto switch_began = deps.clock.system_now();
  auto change = change_kernel(deps, running, config, built->document, built->kernel, hosted, apply_settings,
                              system_proxy);
  auto changed = co_await std::move(change);
  std::optional<std::string> failure;
  if (!changed) failure = changed.error().text;
  if (failure) {
    auto restore = restore_previous_connection(deps, running);
    auto restored = co_await std::move(restore);
    co_return base::fail(describe_switch_failure(*failure, restored));
  }

  if (!refresh_only && !apply_settings && running) {
    auto read_endpoint = running_controller(deps);
    if (auto endpoint = co_await std::move(read_endpoint)) {
      start_retired_cleanup(deps, engine::SwitchRecord{generation, endpoint->session, running->config, config,
                                                       engine::file_time_of(switch_began)});
    }
  }
  finish_line(deps, request.id, built->line.node);
  co_return std::string(kEngineAnswer);
}
#pragma GCC diagnostic pop

base::Task<base::Result<bool>> switch_tun_for_line(ConnectDeps& deps, bool enable) {
  auto read = running_kernel(deps);
  auto running = co_await std::move(read);
  if (!running) co_return std::unexpected(running.error());
  if (!*running) {
    if (enable) co_return base::fail(std::string(kKernelRequiredText));
    co_return false;
  }
  const auto& kernel = **running;
  if (enable) {
    if (kernel.tun) co_return false;
    auto policy = deps.policy.current();
    if (!policy) co_return std::unexpected(policy.error());
    if (auto allowed = check_mode_allowed(*policy, "tun"); !allowed) co_return std::unexpected(allowed.error());
    if (updates::forced_update_pending(deps.updates)) co_return base::fail(std::string(updates::kForcedUpdatePendingText));
  }
  if (kernel.tun == enable) co_return false;
  if (kernel.hosted) {
    std::function<base::Status()> job = [&deps, enable] { return deps.hosted.switch_tun(enable); };
    auto task = base::run_blocking<void>(deps.runtime, std::move(job), std::string(kTunSwitchTaskText));
    auto switched = co_await std::move(task);
    if (!switched) co_return std::unexpected(switched.error());
    co_return false;
  }
  // A local kernel never runs TUN, so only enabling gets here: it is replaced by a hosted one.
  std::function<base::Result<std::string>()> prepare = [&deps, &kernel, enable]() -> base::Result<std::string> {
    auto settings = TRY(deps.settings.load());
    return deps.hosted.set_config_tun(kernel.config, settings, enable);
  };
  auto prepare_task = base::run_blocking<std::string>(deps.runtime, std::move(prepare), std::string(kBuildTaskText));
  auto config = co_await std::move(prepare_task);
  if (!config) co_return std::unexpected(config.error());
  std::optional<engine::KernelLaunch> checked_kernel;
  auto check = check_switch_config(deps, *config, true, checked_kernel);
  auto checked = co_await std::move(check);
  if (!checked) co_return std::unexpected(checked.error());
  auto full = switch_kernel(deps, *config, kernel.owner, true);
  auto switched = co_await std::move(full);
  if (switched) co_return true;
  auto back = switch_kernel(deps, kernel.config, kernel.owner, kernel.hosted);
  auto restored = co_await std::move(back);
  co_return base::fail(describe_switch_failure(switched.error().text, restored));
}

base::Task<base::Status> switch_system_proxy_for_line(ConnectDeps& deps, bool enable) {
  if (enable) {
    auto read_state = read_engine_state(deps);
    auto state = co_await std::move(read_state);
    if (!state) co_return std::unexpected(state.error());
    if (!state->running) co_return base::fail(std::string(kKernelRequiredText));
    std::function<base::Result<network::SystemProxyStatus>()> read = [&deps] { return deps.proxy.status(); };
    auto read_task = base::run_blocking<network::SystemProxyStatus>(deps.runtime, std::move(read), std::string(kBuildTaskText));
    auto status = co_await std::move(read_task);
    if (!status) co_return std::unexpected(status.error());
    if (!status->active) {
      auto policy = deps.policy.current();
      if (!policy) co_return std::unexpected(policy.error());
      if (auto allowed = check_mode_allowed(*policy, "system"); !allowed) co_return allowed;
      if (updates::forced_update_pending(deps.updates)) co_return base::fail(std::string(updates::kForcedUpdatePendingText));
    }
  }
  auto task = set_line_system_proxy(deps, enable);
  co_return co_await std::move(task);
}

DiagnosticSink& standard_error_diagnostics() {
  struct StandardError final : DiagnosticSink {
    void note(std::string_view line) override {
      std::fprintf(stderr, "%.*s\n", static_cast<int>(line.size()), line.data());
    }
  };
  static StandardError sink;
  return sink;
}

}  // namespace lines
