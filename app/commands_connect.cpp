/*
 * Registers the connection commands on the dispatcher and turns their arguments into calls on the
 * line, engine and proxy layers. A handler reads its arguments, pushes blocking work to the
 * runtime, awaits it and answers with JSON or the error. Switching, clearing and the state report
 * wait for the connection gate, node_prepare only tries it, and the statistics, closing and
 * current-line commands do not take it here. The two switch commands also raise the shared
 * generation counter once they hold the gate, then share one routine that applies TUN before the
 * system proxy.
 */
#include "app/commands_connect.h"

#include "app/command_registry.h"
#include "app/quiet_heap_release.h"
#include "engine/connection_log.h"
#include "engine/connection_stats.h"
#include "engine/engine_state.h"
#include "engine/line_selection.h"
#include "engine/lifecycle.h"
#include "lines/constants.h"
#include "network/guard_state.h"
#include "network/system_proxy.h"
#include "platform/heap.h"

namespace app {

namespace {

using nlohmann::json;

inline constexpr std::string_view kNativeIdInvalidText = "KVR 节点标识无效";
inline constexpr std::string_view kTaskText = "blocking task did not complete";

base::Task<CommandResult> connect_command(std::shared_ptr<ConnectCommandDeps> deps,
                                          std::shared_ptr<QuietHeapRelease> heap_release, lines::ConnectRequest request) {
  // Copied out before the request is moved into connect_line below.
  bool initialize = request.initialize;
  // Optional so that it exists only when initialising; it then lives until the coroutine ends,
  // covering the whole connect.
  std::optional<engine::StartupTimer> timer;
  if (initialize) timer.emplace("应用初始化内核");
  heap_release->connecting();
  auto task = lines::connect_line(deps->connect, std::move(request));
  auto connected = co_await std::move(task);
  // Called before the result is looked at, so a failed connect ends the connecting phase just as a
  // successful one does.
  heap_release->connected();
  if (!connected) {
    // The failure goes to the connection log as well as to the caller.
    engine::connection_log().log_start_failure(connected.error().text);
    co_return std::unexpected(connected.error());
  }
  co_return json(*connected);
}

class NoNativeLines final : public NativeLinePreparation {
 public:
  base::Status prepare(std::string) override { return base::fail(std::string(lines::kNativePrepareFailedText)); }
};

}  // namespace

// Created on first use and kept for the rest of the program, so a ConnectCommandDeps can hold it
// by reference as its default.
NativeLinePreparation& no_native_lines() {
  static NoNativeLines none;
  return none;
}

// An empty optional means "leave this half alone". Both command handlers hold the connection gate
// while this runs; a direct caller has to do the same to keep the two halves together. The first
// failure ends the sequence, and nothing already switched is undone.
base::Task<base::Result<json>> apply_connection_switches(ConnectCommandDeps& deps, std::optional<bool> system_proxy,
                                                         std::optional<bool> tun) {
  auto& c = deps.connect;
  bool restarted = false;
  if (tun) {
    auto task = lines::switch_tun_for_line(c, *tun);
    auto switched = co_await std::move(task);
    if (!switched) co_return std::unexpected(switched.error());
    // Only the TUN switch reports a restart; a change of the system proxy leaves this false.
    restarted = *switched;
  }
  if (system_proxy) {
    auto task = lines::switch_system_proxy_for_line(c, *system_proxy);
    auto switched = co_await std::move(task);
    if (!switched) {
      // TUN has already changed and stays changed, so the error says so: with tun = true applied
      // and the proxy failing, the caller gets the proxy's text plus the suffix. Without a TUN
      // half the proxy error passes through as it is.
      if (tun) co_return base::fail(switched.error().text + std::string(lines::kTunKeptSuffix));
      co_return std::unexpected(switched.error());
    }
  }
  if (tun) network::request_proxy_guard_check(c.guard);
  // The status is read back after the switches, so the answer shows the resulting state and not
  // the request. The restart flag is known only here and is filled in afterwards.
  auto read = lines::read_engine_state(c);
  auto status = co_await std::move(read);
  if (!status) co_return std::unexpected(status.error());
  status->restarted = restarted;
  co_return engine::engine_status_json(*status);
}

// A failed read of the engine or the proxy does not fail the report: that half becomes null and
// its text moves to error or proxyError.
base::Task<base::Result<json>> connection_state(ConnectCommandDeps& deps) {
  auto& c = deps.connect;
  // Waiting for the gate keeps the report from being taken halfway through a switch.
  auto permit = co_await c.gate.gate.async_acquire();
  std::function<base::Result<json>()> gather = [&c]() -> base::Result<json> {
    auto runtime = engine::engine_runtime_state(c.engine, c.service);
    auto proxy = c.proxy.status();
    json report = json::object();
    report["runtime"] = runtime ? engine::engine_status_json(*runtime) : json();
    report["proxy"] = proxy ? json(network::system_proxy_status_json(*proxy)) : json();
    report["generation"] = c.generation.load();
    report["error"] = runtime ? json() : json(runtime.error().text);
    report["proxyError"] = proxy ? json() : json(proxy.error().text);
    // The order of the tests decides. An unreadable engine is "unknown" whatever the proxy says; a
    // readable engine with an unreadable proxy is "degraded" even when it is stopped; only with
    // both readable does running choose between "running" and "stopped".
    report["health"] = !runtime ? "unknown" : !proxy ? "degraded" : runtime->running ? "running" : "stopped";
    return report;
  };
  auto task = base::run_blocking<json>(c.runtime, std::move(gather), std::string(kTaskText));
  auto report = co_await std::move(task);
  permit.release();
  co_return report;
}

// Stopping comes first: if it fails, the current line and the stored subscriptions stay untouched.
// A failure after that leaves the engine stopped. The gate is held throughout, as stop_engine
// requires of its caller.
base::Task<base::Status> account_routes_clear(ConnectCommandDeps& deps) {
  auto& c = deps.connect;
  auto permit = co_await c.gate.gate.async_acquire();
  std::function<base::Status()> job = [&deps, &c]() -> base::Status {
    TRY_STATUS(deps.neighbours.stop_engine());
    c.current_line.clear();
    auto dir = TRY(lines::subscriptions_dir(c.paths));
    TRY(lines::clear_account_subscriptions_in(dir, c.refresh_address, c.clock));
    return {};
  };
  auto task = base::run_blocking<void>(c.runtime, std::move(job), std::string(kTaskText));
  co_return co_await std::move(task);
}

void register_connect_commands(Dispatcher& dispatcher, std::shared_ptr<ConnectCommandDeps> deps) {
  CommandRegistry<Registrar::kConnect> commands(dispatcher);
  // One instance serves both node_connect and node_initialize, so it sees the connects of either
  // command.
  auto heap_release = QuietHeapRelease::make(deps->connect.runtime, [] { platform::release_free_heap(); });
  commands.async<"node_connect">([deps, heap_release](auto call) -> base::Task<CommandResult> {
    // Arguments that were not sent stay empty optionals, which keeps "not given" apart from false.
    // The final false marks an ordinary connect.
    lines::ConnectRequest request{call.text("id"),          call.optional_text("mode"),
                                  call.optional_flag("systemProxy"), call.optional_flag("tun"),
                                  call.optional_flag("refreshOnly"), call.optional_flag("applySettings"), false};
    auto task = connect_command(deps, heap_release, std::move(request));
    co_return co_await std::move(task);
  });
  commands.async<"node_initialize">([deps, heap_release](auto call) -> base::Task<CommandResult> {
    // Both switches are an explicit false instead of unset, and the final true selects
    // initialising, which also starts the timer in connect_command.
    lines::ConnectRequest request{call.text("id"), std::nullopt, false, false, std::nullopt, std::nullopt, true};
    auto task = connect_command(deps, heap_release, std::move(request));
    co_return co_await std::move(task);
  });
  commands.async<"node_current">([deps](auto) -> base::Task<CommandResult> {
    auto& c = deps->connect;
    std::function<base::Result<json>()> job = [&c]() -> base::Result<json> {
      // An id that has left the automatic list gives an empty optional, not an error.
      engine::AutomaticCandidateLookup lookup = [&c](std::string_view id) -> base::Result<std::optional<engine::AutomaticLine>> {
        for (const auto& e : c.automatic.get())
          if (e.id == id) return engine::AutomaticLine{e.id, e.node.name, e.node.protocol};
        return std::optional<engine::AutomaticLine>();
      };
      // Three outcomes: an error, for instance when no kernel runs; null when there is no current
      // line; otherwise the line's summary.
      auto line = TRY(engine::current_automatic_line(c.engine, c.service, lookup));
      if (!line) return json();
      return json(lines::write_line_summary(lines::LineSummary{line->id, line->name, line->protocol}));
    };
    auto task = base::run_blocking<json>(c.runtime, std::move(job), std::string(lines::kCurrentLineTaskText));
    co_return co_await std::move(task);
  });
  commands.async<"node_prepare">([deps](Args<"node_prepare"> call) -> base::Task<CommandResult> {
    auto& c = deps->connect;
    // Does not queue: while another command holds the gate the answer is null at once, the same as
    // when there is nothing to prepare.
    auto permit = c.gate.gate.try_acquire();
    if (!permit) co_return json();
    std::string id = call.text("id");
    // id is captured by reference; it lives in this coroutine, which awaits the job before going
    // on.
    std::function<base::Result<std::optional<lines::Node>>()> choose =
        [&c, &id, deps]() -> base::Result<std::optional<lines::Node>> {
      auto subscriptions = TRY(lines::read_subscriptions(c.paths));
      // A named line has to exist, otherwise its lookup error is returned. The automatic choice
      // may instead come back empty.
      if (id != lines::kAutomaticLineId) return std::optional<lines::Node>(TRY(lines::find_account_line(subscriptions, c.refresh_address, id)));
      return lines::automatic_line_to_prepare(subscriptions, c.refresh_address, [deps](std::string_view line) {
        return deps->neighbours.recent_delay(line);
      });
    };
    auto task = base::run_blocking<std::optional<lines::Node>>(c.runtime, std::move(choose), std::string(kTaskText));
    auto chosen = co_await std::move(task);
    if (!chosen) co_return std::unexpected(chosen.error());
    // No line, or one of another protocol, needs no preparation and counts as success.
    if (!*chosen || (*chosen)->protocol != lines::kVexpathProtocol) co_return json();
    auto node_id = (*chosen)->parameters.find(std::string(lines::kKvrNodeIdKey));
    if (node_id == (*chosen)->parameters.end() || !node_id->is_string())
      co_return base::fail(std::string(kNativeIdInvalidText));
    // The choice is made, so the gate is given back before the preparation; a connect or switch
    // need not wait for it.
    permit->release();
    std::function<base::Status()> resolve = [deps, text = node_id->get<std::string>()] {
      return deps->native.prepare(text);
    };
    auto resolve_task = base::run_blocking<void>(c.runtime, std::move(resolve), std::string(kTaskText));
    auto resolved = co_await std::move(resolve_task);
    if (!resolved) co_return std::unexpected(resolved.error());
    co_return json();
  });
  commands.async<"connection_set">([deps](auto call) -> base::Task<CommandResult> {
    bool system_proxy = call.flag("systemProxy");
    bool tun = call.flag("tun");
    auto& c = deps->connect;
    // Done before waiting for the gate, so the guard is off even if the command is refused further
    // down.
    if (!system_proxy) network::disable_proxy_guard(c.guard);
    auto permit = co_await c.gate.gate.async_acquire();
    // Counted before the kernel check, so a refused call raises the generation too.
    c.generation.fetch_add(1);
    auto read_running = lines::read_running_kernel(c);
    auto running = co_await std::move(read_running);
    if (!running) co_return std::unexpected(running.error());
    // A running kernel is required even to switch both halves off.
    if (!*running) co_return base::fail(std::string(lines::kKernelRequiredText));
    std::function<base::Result<network::SystemProxyStatus>()> read = [&c] { return c.proxy.status(); };
    auto read_task = base::run_blocking<network::SystemProxyStatus>(c.runtime, std::move(read), std::string(kTaskText));
    auto status = co_await std::move(read_task);
    if (!status) co_return std::unexpected(status.error());
    std::optional<bool> proxy_half;
    // The proxy half is passed on only when it differs: active and wanted on gives an empty
    // optional, active and wanted off gives false. TUN is always passed on.
    if (status->active != system_proxy) proxy_half = system_proxy;
    auto task = apply_connection_switches(*deps, proxy_half, tun);
    co_return co_await std::move(task);
  });
  commands.async<"connection_mode_set">([deps](auto call) -> base::Task<CommandResult> {
    std::string mode = call.text("mode");
    bool enabled = call.flag("enabled");
    std::optional<bool> proxy_half, tun_half;
    if (mode == "tun") {
      tun_half = enabled;
    } else if (mode == "system" || mode == "systemProxy") {
      proxy_half = enabled;
    } else {
      // Refused before the gate, so an unknown mode neither waits nor raises the generation.
      co_return base::fail(std::string(lines::kModeInvalidText));
    }
    auto& c = deps->connect;
    // An empty optional does not equal false, so a TUN-only call leaves the guard alone.
    if (proxy_half == false) network::disable_proxy_guard(c.guard);
    auto permit = co_await c.gate.gate.async_acquire();
    c.generation.fetch_add(1);
    // No kernel check here, unlike connection_set: switching TUN off with nothing running still
    // answers the status.
    auto task = apply_connection_switches(*deps, proxy_half, tun_half);
    co_return co_await std::move(task);
  });
  commands.async<"account_routes_clear">([deps](auto) -> base::Task<CommandResult> {
    auto task = account_routes_clear(*deps);
    auto cleared = co_await std::move(task);
    if (!cleared) co_return std::unexpected(cleared.error());
    co_return json();
  });
  commands.async<"connection_stats">([deps](auto) -> base::Task<CommandResult> {
    auto& c = deps->connect;
    std::function<base::Result<json>()> job = [&c, deps]() -> base::Result<json> {
      return json(TRY(engine::connection_stats(c.engine, c.service, deps->telemetry)));
    };
    auto task = base::run_blocking<json>(c.runtime, std::move(job), std::string(kTaskText));
    co_return co_await std::move(task);
  });
  commands.async<"connection_close">([deps](auto call) -> base::Task<CommandResult> {
    auto& c = deps->connect;
    // The session and id are copied into the job, so it does not depend on the call object.
    std::function<base::Status()> job = [&c, session = call.text("session"), id = call.text("id")] {
      return engine::connection_close(c.engine, c.service, session, id);
    };
    auto task = base::run_blocking<void>(c.runtime, std::move(job), std::string(kTaskText));
    auto closed = co_await std::move(task);
    if (!closed) co_return std::unexpected(closed.error());
    co_return json();
  });
  commands.async<"connection_state">([deps](auto) -> base::Task<CommandResult> {
    auto task = connection_state(*deps);
    co_return co_await std::move(task);
  });
}

}  // namespace app
