#include "lines/testing/connect_fixture.h"

#include "engine/controller.h"
#include "network/guard_state.h"
#include "engine/kernel_files.h"
#include "lines/constants.h"
#include "operator/constants.h"
#include "storage/private_store.h"
#include "settings/overlay.h"

namespace lines::testing {

ConnectHarness::ConnectHarness(std::uint16_t mixed_port)
    : mixed(mixed_port ? mixed_port : engine::testing::free_port()),
      registry(platform::make_file_registry(install.root.path() / "state")),
      locks(platform::make_linux_locks(install.paths)),
      start{lifecycle, engine, service, install.paths, *locks, *processes, fakes},
      stop{engine, service, fakes, generation} {
  view = std::make_unique<network::EngineKernelView>(
      engine, network::EngineKernelView::Probes{
                  [this] { return engine::current_service_session(service).has_value(); },
                  [this] { return engine.local_kernel && engine::kernel_child_running(engine.local_kernel->child); },
                  mixed});
  proxy = std::make_unique<network::SystemProxy>(*registry, install.paths, proxy_runtime, *guard.shared, *view);
  start.ports = engine::ClientPorts{mixed, engine::testing::free_port()};
  // The stand-in kernel checks, starts and answers, however slowly a loaded machine lets it.
  start.readiness = {engine::testing::kPatientLimit, engine::kControllerReadyPollInterval};
  start.controller_limits = engine::testing::kPatientControllerLimits;
  start.test_options.time_limit = engine::testing::kPatientLimit;
  start.test_options.env_add = install.control(nlohmann::json::object());

  deps = std::unique_ptr<ConnectDeps>(new ConnectDeps{
      .runtime = runtime,
      .gate = gate,
      .lifecycle = lifecycle,
      .engine = engine,
      .service = service,
      .start = start,
      .stop = stop,
      .proxy = *proxy,
      .guard = *guard.shared,
      .paths = install.paths,
      .refresh_address = subscription_refresh_address(op::kDefaultApiOrigin),
      .current_line = current_line,
      .automatic = automatic,
      .hosted = no_service,
      .native = no_native,
      .settings = fakes,
      .rules = fakes,
      .latency = fakes,
      .updates = updates,
      .policy = fakes,
      .diagnostics = fakes,
      .generation = generation});
}

base::Result<settings::Settings> ConnectHarness::Fakes::load() { return settings::Settings{}; }

base::Result<std::string> ConnectHarness::Fakes::apply(std::string_view line_id, std::string_view config,
                                                       const settings::Settings& s) {
  // A replaced rule step moves the port itself.
  if (rules) return rules->apply(line_id, config, s);
  auto overlaid = TRY(settings::apply_advanced_overlay(config, s, ""));
  if (harness.mixed == kMixedPort) return overlaid;
  auto doc = TRY(base::json::parse(overlaid));
  doc["mixed-port"] = harness.mixed;
  return doc.dump();
}

base::Result<Policy> ConnectHarness::Fakes::current() {
  if (harness.on_policy) harness.on_policy();
  return harness.policy;
}

void ConnectHarness::Fakes::interrupt_latency_tests() { ++harness.latency_interrupts; }

void ConnectHarness::Fakes::cancel_latency_tests() { ++harness.latency_cancels; }

void ConnectHarness::Fakes::disable_proxy_guard() { network::disable_proxy_guard(*harness.guard.shared); }

base::Status ConnectHarness::Fakes::release_system_proxy() { return harness.proxy->release(); }

// The harness hosts no kernel in a background service.
base::Status ConnectHarness::Fakes::stop_service_kernel() { return {}; }

void ConnectHarness::Fakes::note(std::string_view line) {
  std::lock_guard lock(harness.diagnostics_lock);
  harness.diagnostics.emplace_back(line);
}

ConnectHarness::~ConnectHarness() {
  (void)engine::stop_engine(stop);
}

void ConnectHarness::store_lines(const std::vector<std::pair<std::string, Node>>& lines) {
  store_account_lines(install.paths, lines);
}

void store_account_lines(const platform::Paths& paths, const std::vector<std::pair<std::string, Node>>& lines) {
  Subscription s;
  s.id = "1";
  s.name = "account";
  s.url = subscription_refresh_address(op::kDefaultApiOrigin);
  s.updated_at = 1;
  s.route_revision = 1;
  for (const auto& [id, node] : lines) s.entries.push_back(Entry{id, node});
  auto path = subscription_file_path(paths, s.id);
  if (!path || !storage::write_private_cache(*path, write_subscription(s))) throw std::runtime_error("cannot store lines");
}

Node ConnectHarness::http_line(std::string name, std::uint16_t port) {
  return Node{std::move(name), "http", "127.0.0.1", port, base::json::Json::object()};
}

base::Result<std::string> ConnectHarness::connect(ConnectRequest request) {
  return run(connect_line(*deps, std::move(request)));
}

int ConnectHarness::kernel_pid() {
  std::lock_guard lock(engine.local_kernel_lock);
  return engine.local_kernel ? engine.local_kernel->child.pid() : -1;
}

std::string ConnectHarness::kernel_choice() {
  auto endpoint = engine::kernel_controller(engine, service);
  if (!endpoint) return "";
  auto answer = engine::controller_request(*endpoint, "/proxies", false);
  if (!answer) return "";
  auto now = (*answer)["proxies"]["CORVANE"]["now"];
  return now.is_string() ? now.get<std::string>() : "";
}

}  // namespace lines::testing
