#include "app/program/services.h"

#include <algorithm>
#include <functional>
#include <iostream>

#include <fmt/format.h>

#include "app/commands_diagnostics.h"
#include "app/commands_network.h"
#include "app/commands_engine.h"
#include "app/commands_shell.h"
#include "engine/kernel_config.h"
#include "operator/request_pipeline.h"
#include "engine/lifecycle.h"
#include "app/state_objects.h"
#include "engine/engine_state.h"
#include "engine/kernel_instance.h"
#include "engine/service_ipc/hosted_kernel.h"
#include "network/guard_state.h"
#include "settings/advanced_store.h"
#include "settings/advanced_settings.h"
#include "lines/airport_rules.h"
#include "lines/local_rules.h"
#include "lines/rule_source.h"
#include "network/constants.h"
#include "lines/subscriptions.h"
#include "lines/node.h"
#include "lines/automatic.h"
#include "operator/constants.h"
#include "operator/startup_migration.h"
#include "transport/https_client.h"
#include "ui/description/description.h"

namespace program {

namespace {
constexpr const char* kNoSystemPrograms = "the system programs are not available";
}  // namespace

base::Status StoreMigration::load_private_cache_dir(const std::filesystem::path& dir) {
  return op::migrate_private_cache_folder(dir);
}

base::Status StoreMigration::read_private_cache(const std::filesystem::path& file) {
  return op::migrate_private_cache_file(file);
}

app::Services ProgramServices::view() {
  return app::Services{paths_, engine_, data_root_repair_, network_, lines_, account_, desktop_};
}

ProgramServices::ProgramServices(const platform::Paths& paths, std::optional<std::string> product_name,
                                 OperatorTarget operator_target)
    : paths_(paths),
      product_name_(product_name),
      locks_(system_.locks()),
      processes_(system_.child_processes()),
      data_root_(*file_security_, std::cerr),
      operator_target_(std::move(operator_target)),
      desktop_(kernel_status_, proxy_restore_,
               app::TrayDesktopOptions{app::TrayOptions{std::move(product_name), std::nullopt}}) {}

void LateLines::stop_current_latency_batch() {
  if (latency != nullptr) latency->cancel_current_batch();
}

base::Result<std::string> AccountNativeLines::session_fingerprint() {
  if (!account_) return base::fail("请先登录");
  return account_->native().session_fingerprint();
}

base::Result<lines::NativeGrant> AccountNativeLines::resolve(std::string_view node_id) {
  if (!account_) return base::fail("请先登录");
  auto connection = TRY(account_->native().resolve_native_connection(node_id, false));
  lines::NativeGrant grant;
  std::copy(connection.fingerprint.begin(), connection.fingerprint.end(), grant.fingerprint.begin());
  grant.connection = std::make_shared<const op::NativeConnection>(std::move(connection));
  return grant;
}

bool AccountNativeLines::still_authorised(const lines::NativeGrant& grant) {
  if (!account_ || !grant.connection) return false;
  return account_->native().native_node_still_authorised(*grant.connection);
}

base::Result<std::string> AccountNativeLines::fill_native_entries(std::string config) {
  return lines::fill_vexpath_entries(std::move(config), true, vexpath_);
}

base::Status ProgramServices::SignOutAccess::stop_engine() { return engine::stop_engine(services_.engine_run_->stop); }

base::Status ProgramServices::ConnectAccess::stop_engine() { return engine::stop_engine(services_.engine_run_->stop); }

std::optional<std::uint16_t> ProgramServices::ConnectAccess::recent_delay(std::string_view id) {
  return services_.latency_->recent_delay(id);
}

// The line's own kernel entry, prepared as a latency test would (no refresh of the snapshot):
// what would keep it from connecting shows before the user connects.
base::Status ProgramServices::NativePreparation::prepare(std::string node_id) {
  base::json::Json proxy = {{"name", node_id}, {"type", lines::kVexpathProtocol}, {"vexpath", {{"node_id", node_id}}}};
  return lines::prepare_vexpath_proxy(proxy, true, services_.vexpath_);
}

base::Result<bool> ProgramServices::EngineStartChecks::allow_mode_change() {
  auto policy = lines::current_connection_policy();
  if (!policy) return std::unexpected(policy.error());
  return policy->allow_mode_change;
}

base::Result<std::string> ProgramServices::EngineStartChecks::effective_rule_source() {
  if (!services_.rules_env_) return base::fail(std::string(lines::kPolicyNotLoadedText));
  return lines::effective_rule_source(*services_.rules_env_);
}

base::Result<op::NativeConnection> ProgramServices::VexpathAccess::resolve(std::string_view node_id,
                                                                           bool may_refresh) {
  if (!services_.account_subsystem_) return base::fail(std::string(op::kSignInFirst));
  return services_.account_subsystem_->native().resolve_native_connection(node_id, may_refresh);
}

base::Status LateLines::load_connection_policy() {
  if (account == nullptr) return base::fail("连接策略尚未加载，请稍后重试");
  return account->load_connection_policy();
}

base::Task<base::Status> LateEngine::shutdown_engine() {
  if (!bound) co_return base::Status{};
  co_return co_await bound->shutdown_engine();
}

void LateEngine::stop_local_kernel_child() {
  if (bound) bound->stop_local_kernel_child();
}

base::Task<void> LateEngine::prefill_service_status() {
  if (bound) co_await bound->prefill_service_status();
}

void LateEngine::register_kernel_log(const std::filesystem::path& runtime_log) {
  if (bound) bound->register_kernel_log(runtime_log);
}

base::Result<std::optional<std::string>> LateKernelStatus::local_kernel_state() {
  if (!bound) return std::optional<std::string>();
  return bound->local_kernel_state();
}

bool LateKernelStatus::service_session_active() { return bound && bound->service_session_active(); }

bool LateKernelStatus::kernel_child_running(engine::KernelChild& child) {
  return bound && bound->kernel_child_running(child);
}

base::Status LateProxyRestore::release_system_proxy() {
  if (proxy == nullptr) return {};
  return proxy->release();
}

base::Task<void> LateNetwork::run_proxy_guard() {
  if (bound) co_await bound->run_proxy_guard();
}

base::Status ProgramServices::register_commands(app::Application& application) {
  TRY_STATUS(wire_network(application));
  // The rule sources first: saving the account's lines reads them.
  wire_rules(application);
  wire_latency(application);
  TRY_STATUS(wire_service(application));
  wire_diagnostics(application);
  // The account subscription is marked by the build's default origin, whatever origin the
  // operator client talks to: stored subscriptions keep their meaning when the origin moves.
  lines_deps_ = std::make_unique<app::LinesCommandDeps>(app::LinesCommandDeps{
      paths_, application.context().runtime, current_line_,
      lines::subscription_refresh_address(op::kDefaultApiOrigin)});
  app::register_lines_commands(application.dispatcher(), *lines_deps_);
  wire_engine(application);
  wire_settings(application);
  wire_maintenance(application);
  TRY_STATUS(wire_updates(application));
  TRY_STATUS(wire_account(application));
  TRY_STATUS(wire_connect(application));
  if (!programs_) return base::fail(fmt::format("the shell commands cannot be registered: {}", kNoSystemPrograms));
  const platform::Paths& paths = paths_;
  app::register_shell_commands(application.dispatcher(), application.context(),
                               app::ShellCommandDeps{application.description(), *programs_,
                                                     [&paths] { return app::kernel_executable_path(paths); }});
  return {};
}

// The release check asks the operator the program talks to, through the upstream proxy of the
// maintenance preferences; the build's key verifies packages. The installation stops the engine
// through the engine's own stop (latency tests, proxy guard, system proxy, kernel) under the
// connection gate, and the installer starts through the platform's launch.
base::Status ProgramServices::wire_updates(app::Application& application) {
  const char* missing = !maintenance_store_ ? "no preferences"
                        : !engine_run_      ? "the engine is not wired"
                        : !programs_        ? kNoSystemPrograms
                                            : nullptr;
  if (missing != nullptr) return base::fail(fmt::format("the update commands cannot be registered: {}", missing));
  app::AppContext& ctx = application.context();
  auto config = updates::read_updater_settings(ui::description::updater_settings(operator_target_.origin));
  if (!config) return base::fail(fmt::format("the update commands cannot be registered: {}", config.error().text));
  if (updater_public_key_) config->pubkey = *updater_public_key_;
  auto temp = paths_.temp_dir();
  if (!temp) return base::fail(fmt::format("the update commands cannot be registered: {}", temp.error().text));
  if (!installer_launch_) {
    auto launch = system_.installer_launch();
    if (!launch) return base::fail(fmt::format("the update commands cannot be registered: {}", launch.error().text));
    installer_launch_ = std::move(*launch);
  }
  const std::optional<std::filesystem::path>& trust = operator_target_.trust_file;
  updater_config_ = std::make_unique<updates::UpdaterConfig>(std::move(*config));
  update_preferences_ = std::make_unique<updates::StoredPreferences>(*maintenance_store_);
  release_check_ = std::make_unique<updates::ReleaseCheck>(
      updates::ReleaseCheck{*updater_config_, ui::description::product_version(), *update_preferences_, trust, &ctx.log});
  package_trust_ = std::make_unique<updates::PackageTrust>(
      updates::PackageTrust{updater_config_->pubkey, ui::description::product_version()});
  update_events_ = std::make_unique<app::ShellProgressEvents>(ctx.shell);
  // Once the installer runs the process ends without a quit: what a quit's teardown removes from
  // disk goes first.
  std::function<void()> before_exit = [&application] { application.clean_up_before_exit(); };
  installer_env_ = std::make_unique<updates::InstallerEnv>(updates::InstallerEnv{
      *updater_config_, product_name_ ? *product_name_ : application.description().product_name.value_or(application.description().identifier), *temp,
      *installer_launch_, true, before_exit, &ctx.log});
  auto& state = ctx.state.get<updates::Updates>();
  updates::DownloadDeps download{state, *package_trust_, paths_, *update_events_, {}, trust, update_connect_to_};
  app::register_update_commands(
      application.dispatcher(),
      std::make_shared<app::UpdateCommandDeps>(app::UpdateCommandDeps{
          ctx.runtime, updates::UpdateCheckDeps{state, *release_check_, paths_, *package_trust_}, std::move(download),
          updates::InstallDeps{ctx.runtime, state, *release_check_, paths_, *package_trust_,
                               ctx.state.get<engine::ConnectionGate>(), engine_run_->stop,
                               ctx.state.get<engine::Lifecycle>(), *installer_env_},
          *programs_}));
  // The updater component's own commands, which only a window granted them reaches.
  auto running = updates::parse_semver(ui::description::product_version());
  if (!running) return base::fail(fmt::format("the update commands cannot be registered: {}", running.error().text));
  auto updater_env = std::make_shared<updates::UpdaterCommandEnv>();
  updater_env->config = *updater_config_;
  updater_env->running_version = *running;
  updater_env->app_name = installer_env_->app_name;
  updater_env->temp_parent = *temp;
  updater_env->launch = installer_launch_.get();
  updater_env->before_exit = std::move(before_exit);
  updater_env->log = &ctx.log;
  updater_env->test_trust_file = trust;
  updater_group_ = std::make_shared<app::UpdaterCommandGroup>(ctx.runtime, std::move(updater_env));
  ctx.shell.command_groups().add(std::string(app::kUpdaterComponent), updater_group_);
  return {};
}

base::Status ProgramServices::wire_account(app::Application& application) {
  if (!programs_) return base::fail(fmt::format("the account commands cannot be registered: {}", kNoSystemPrograms));
  app::AppContext& ctx = application.context();
  links_ = system_.link_launcher();
  app::AccountSubsystemOptions account_options;
  account_options.route_config.default_origin = operator_target_.origin;
  account_options.route_config.limits = peer_limits_.operator_exchanges;
  account_options.policy_rules.default_origin = operator_target_.origin;
  if (operator_target_.trust_file) {
    account_options.adjust_client = [file = *operator_target_.trust_file](transport::HttpsClientSettings& s) {
      s.test_trust_file = file;
    };
  }
  account_subsystem_ = std::make_unique<app::AccountSubsystem>(paths_, ctx.state.get<op::Session>(), *programs_,
                                                               *upstream_proxy_, sign_out_,
                                                               std::move(account_options));
  lines_.account = account_subsystem_.get();
  account_.account = account_subsystem_.get();
  app::register_account_commands(application.dispatcher(),
                                 app::AccountCommandDeps{ctx.runtime, ctx.state.get<engine::ConnectionGate>(),
                                                         *account_subsystem_, *links_});
  app::AccountSubsystem* account = account_subsystem_.get();
  const op::Session& session = ctx.state.get<op::Session>();
  support_ = std::make_shared<app::SupportCommandDeps>(app::SupportCommandDeps{
      ctx.runtime, ctx.shell,
      op::AttachmentEnv{[account] { return account->current_api_origin(); }, [account] { return account->build_client(); },
                        [&session] { return session.snapshot(); }}});
  app::register_support_commands(application.dispatcher(), support_);
  return {};
}

void ProgramServices::wire_rules(app::Application& application) {
  app::AppContext& ctx = application.context();
  // The account subsystem is made later (before any command runs), so it is looked up when asked.
  rules_env_ = std::make_unique<lines::RulesEnv>(lines::RulesEnv{
      .paths = paths_,
      .refresh_address = lines::subscription_refresh_address(op::kDefaultApiOrigin),
      .policy = lines::process_policy_slot(),
      .account_client = [this]() -> base::Result<op::AccountClient> {
        if (!account_subsystem_) return base::fail("无法创建账号请求");
        return account_subsystem_->build_client();
      }});
  if (stand_ins_.geoip_base) rules_env_->geoip_base = *stand_ins_.geoip_base;
  const platform::Paths& paths = paths_;
  app::register_rules_commands(
      application.dispatcher(),
      app::RulesCommandDeps{*rules_env_, ctx.runtime, ctx.state.get<settings::AdvancedGate>().lock,
                            ctx.state.get<engine::Runtime>().local_kernel_lock,
                            [&paths](const std::string& config) -> base::Status {
                              const engine::KernelLaunch launch = TRY(engine::prepare_kernel_launch(paths));
                              return engine::validate_kernel_config(launch, launch.work_dir, config);
                            }});
}

base::Status ProgramServices::wire_connect(app::Application& application) {
  const char* missing = system_proxy_ == nullptr ? "the system proxy is not available"
                        : !engine_run_           ? "the engine is not wired"
                        : !rules_env_            ? "the rule sources are not wired"
                        : !account_subsystem_    ? "the account is not wired"
                                                 : nullptr;
  if (missing != nullptr) return base::fail(fmt::format("the connection commands cannot be registered: {}", missing));
  app::AppContext& ctx = application.context();
  auto& gate = ctx.state.get<settings::AdvancedGate>();
  connect_settings_ = std::make_unique<settings::EffectiveSettings>(gate.lock, paths_, settings_policy_);
  connect_rules_ = std::make_unique<lines::RuleSourceApplier>(*rules_env_);
  connect_ = std::make_unique<lines::ConnectDeps>(lines::ConnectDeps{
      .runtime = ctx.runtime,
      .gate = ctx.state.get<engine::ConnectionGate>(),
      .lifecycle = ctx.state.get<engine::Lifecycle>(),
      .engine = ctx.state.get<engine::Runtime>(),
      .service = ctx.state.get<tun_service::Runtime>(),
      .start = engine_run_->start,
      .stop = engine_run_->stop,
      .proxy = *system_proxy_,
      .guard = *ctx.state.get<proxy_guard::Runtime>().shared,
      .paths = paths_,
      .refresh_address = lines::subscription_refresh_address(op::kDefaultApiOrigin),
      .current_line = current_line_,
      .automatic = automatic_,
      .hosted = *hosted_,
      .native = native_,
      .settings = *connect_settings_,
      .rules = *connect_rules_,
      .latency = *latency_,
      .updates = ctx.state.get<updates::Updates>(),
      .stages = startup_stages_});
  auto deps = std::make_shared<app::ConnectCommandDeps>(
      app::ConnectCommandDeps{*connect_, ctx.state.get<engine::Telemetry>(), connect_neighbours_, native_preparation_});
  app::register_connect_commands(application.dispatcher(), std::move(deps));
  return {};
}

void ProgramServices::wire_latency(app::Application& application) {
  app::AppContext& ctx = application.context();
  auto& engine_state = ctx.state.get<engine::Runtime>();
  auto& service = ctx.state.get<tun_service::Runtime>();
  auto& probes = ctx.state.get<lines::ProbeRuntime>();
  auto& gate = ctx.state.get<settings::AdvancedGate>();
  const std::string refresh = lines::subscription_refresh_address(op::kDefaultApiOrigin);
  // A client killed during or just after a latency run left its test kernels' folders (with the
  // lines' configurations in their logs) behind; nothing of this run is there yet.
  if (auto cache = paths_.cache_dir()) {
    if (auto cleared = lines::clear_latency_work(*cache); !cleared)
      ctx.err << fmt::format("测速临时目录未能清理：{}\n", cleared.error().text);
  }
  latency_ = std::make_unique<lines::LatencyService>(lines::LatencyDeps{
      .runtime = ctx.runtime,
      .connection_gate = ctx.state.get<engine::ConnectionGate>().gate,
      .generation = probes.generation,
      .shut_down = probes.shut_down,
      .paths = paths_,
      .processes = *processes_,
      .refresh_address = refresh,
      .current_line = current_line_,
      .native = latency_native_,
      .policy = lines::process_policy_slot(),
      .load_settings = [this, &gate] {
        return settings::load_effective_advanced_settings(gate.lock, paths_, settings_policy_);
      },
      .user_kernel = [&engine_state, &service] { return engine::kernel_controller(engine_state, service); },
      .probe_options = {.env_add = {}, .start_limit = peer_limits_.probe_start,
                        .ready_attempt = peer_limits_.probe_ready_attempt},
      .slot_wait = peer_limits_.latency_slot_wait,
      .delay_request_limit = peer_limits_.delay_request,
      .check_url = stand_ins_.latency_check_url.value_or(std::string(lines::kLatencyCheckUrl))});
  lines_.latency = latency_.get();
  subscription_deps_ = std::make_unique<lines::SubscriptionDeps>(
      lines::SubscriptionDeps{.paths = paths_,
                              .refresh_address = refresh,
                              .engine_lock = engine_state.local_kernel_lock,
                              .rules = *rules_env_,
                              .config_test = engine::kernel_config_tester()});
  latency_deps_ = std::make_unique<app::LatencyCommandDeps>(
      app::LatencyCommandDeps{ctx.runtime, *latency_, *subscription_deps_});
  app::register_latency_commands(application.dispatcher(), *latency_deps_);
}

void ProgramServices::EngineNeighbours::cancel_latency_tests() { services_.latency_->cancel_latency_tests(); }

void ProgramServices::EngineNeighbours::disable_proxy_guard() { network::disable_proxy_guard(*guard); }

base::Status ProgramServices::EngineNeighbours::release_system_proxy() {
  if (services_.system_proxy_ == nullptr) return {};
  return services_.system_proxy_->release();
}

base::Status ProgramServices::EngineNeighbours::stop_service_kernel() {
  // Without the background service's components no kernel can be hosted, so none is stopped.
  if (services_.service_hosting_ == nullptr) return {};
  return engine::service_ipc::stop_service_kernel(services_.service_hosting_->env());
}

void ProgramServices::wire_engine(app::Application& application) {
  app::AppContext& ctx = application.context();
  auto& engine_state = ctx.state.get<engine::Runtime>();
  auto& service = ctx.state.get<tun_service::Runtime>();
  auto& gate = ctx.state.get<engine::ConnectionGate>();
  app::register_engine_commands(application.dispatcher(),
                                app::EngineCommandDeps{ctx.runtime, engine_state, service, paths_,
                                                       ctx.state.get<op::Session>(), {}, page_config_port_});

  // A kernel a killed earlier run left behind would hold the client's port: it goes before any
  // command can start one.
  if (auto ended = engine::end_stale_kernel(paths_, *processes_, ctx.err); !ended)
    ctx.err << fmt::format("上次运行遗留的内核进程未能结束：{}\n", ended.error().text);
  // So would a kernel it left hosted in the background service, whose TUN adapter would also keep
  // the machine's traffic while the window says disconnected.
  if (service_hosting_ != nullptr) {
    if (auto ended = engine::service_ipc::end_leftover_service_kernel(service_hosting_->env()); !ended) {
      ctx.err << fmt::format("上次运行遗留的服务内核未能结束：{}\n", ended.error().text);
      ctx.log.push_error(fmt::format("上次运行遗留的服务内核未能结束：{}", ended.error().text));
    }
  }
  engine_neighbours_.guard = ctx.state.get<proxy_guard::Runtime>().shared.get();
  engine::LocalStartEnv start{ctx.state.get<engine::Lifecycle>(), engine_state, service, paths_, *locks_, *processes_,
                              engine_neighbours_, startup_stages_};
  start.readiness = peer_limits_.controller_ready;
  start.controller_limits = peer_limits_.controller;
  engine::EngineStopEnv stop{engine_state, service, engine_neighbours_};
  engine_run_ =
      std::make_shared<app::EngineRunDeps>(
          app::EngineRunDeps{ctx.runtime, gate, start, stop, engine_start_checks_, page_config_port_});
  app::register_engine_run_commands(application.dispatcher(), engine_run_);
  std::function<base::Task<void>()> prefill;
  if (service_status_) prefill = [deps = service_status_] { return app::prefill_service_status(deps); };
  engine_.bound = std::make_unique<engine::EngineAppServices>(ctx.runtime, gate, stop, std::move(prefill));
  // Without the background service's components no kernel can be hosted, so there is no one to ask.
  std::function<bool()> hosted_kernel_running = [&service] {
    return engine::current_service_session(service).has_value();
  };
  if (service_hosting_ != nullptr) {
    app::ServiceHosting* hosting = service_hosting_;
    hosted_kernel_running = [hosting] { return engine::service_ipc::check_service_kernel(hosting->env()); };
  }
  kernel_status_.bound =
      std::make_unique<engine::EngineKernelStatus>(engine_state, service, std::move(hosted_kernel_running));
}

// The background service link: its status commands, the kernel log, hosting the kernel for
// connecting, the TUN check and the service's installation and removal.
base::Status ProgramServices::wire_service(app::Application& application) {
  auto service_manager = system_.service_manager();
  if (!service_manager || !programs_)
    return base::fail(fmt::format("the background service's commands cannot be registered: {}",
                                  !service_manager ? service_manager.error().text : std::string(kNoSystemPrograms)));
  app::AppContext& ctx = application.context();
  service_manager_ = std::move(*service_manager);
  pipes_ = system_.named_pipes();
  service_link_ =
      std::make_unique<engine::service_ipc::ServiceLink>(*pipes_, *service_manager_, peer_limits_.service_transport);
  auto& service = ctx.state.get<tun_service::Runtime>();
  engine::ReadinessJob readiness = [this, &service] {
    return engine::service_readiness(engine::ReadinessEnv{paths_, *service_link_, *programs_, [&service] {
                                                            return engine::current_service_session(service).has_value();
                                                          }});
  };
  service_status_ = std::make_shared<app::ServiceStatusDeps>(
      app::ServiceStatusDeps{ctx.runtime, ctx.state.get<app::Startup>(), std::move(readiness)});
  app::register_service_status_commands(application.dispatcher(), service_status_);
  core_logs_ = std::make_shared<app::CoreLogsDeps>(app::CoreLogsDeps{
      ctx.runtime, engine::service_ipc::CoreLogsEnv{paths_, service, *service_link_, *file_security_}});
  app::register_core_logs_command(application.dispatcher(), core_logs_);

  // Hosting: the account subsystem is made later (before any command runs).
  engine::service_ipc::HostedKernelEnv hosted{paths_,    *file_security_, *locks_, *service_link_,
                                              service,   ctx.state.get<op::Session>(), startup_stages_};
  hosted.network_ready = peer_limits_.network_ready;
  hosted.controller_limits = peer_limits_.controller;
  auto hosting = std::make_unique<app::ServiceHosting>(ctx.state.get<app::Startup>(), service_status_->readiness,
                                                       std::move(hosted));
  service_hosting_ = hosting.get();
  hosted_ = std::move(hosting);

  auto& gate = ctx.state.get<settings::AdvancedGate>();
  tun_check_ = std::make_shared<app::TunCheckDeps>(app::TunCheckDeps{
      ctx.runtime, ctx.state.get<engine::Runtime>(), paths_,
      [this](const std::string& id, const settings::Settings& s) -> base::Result<std::string> {
        if (!rules_env_) return base::fail(std::string(lines::kPolicyNotLoadedText));
        const auto subscriptions = TRY(lines::read_subscriptions(paths_));
        const lines::Node node = TRY(lines::find_account_line(
            subscriptions, lines::subscription_refresh_address(op::kDefaultApiOrigin), id));
        const lines::LineConfig line = TRY(lines::build_line_config(node));
        return lines::apply_rule_source(*rules_env_, id, line.text, s);
      },
      [this, &gate] { return settings::load_effective_advanced_settings(gate.lock, paths_, settings_policy_); },
      service_status_->readiness});
  app::register_tun_check_command(application.dispatcher(), tun_check_);

  elevation_ = system_.elevation();
  service_actions_ = std::make_shared<app::ServiceActionDeps>(app::ServiceActionDeps{
      ctx.runtime, ctx.state.get<engine::ConnectionGate>(), ctx.state.get<app::Startup>(), ctx.state.get<engine::Lifecycle>(),
      std::make_shared<const engine::service_ipc::ServiceActionEnv>(engine::service_ipc::ServiceActionEnv{
          paths_, *programs_, *elevation_, product_name_,
          [this]() -> base::Status {
            if (!engine_run_) return {};
            return engine::stop_engine(engine_run_->stop);
          },
          service_status_->readiness}),
      startup_stages_});
  app::register_service_action_commands(application.dispatcher(), service_actions_);
  return {};
}

void ProgramServices::wire_settings(app::Application& application) {
  app::AppContext& ctx = application.context();
  auto& engine_state = ctx.state.get<engine::Runtime>();
  settings_engine_ = std::make_unique<app::RuntimeEngineState>(engine_state, [&engine_state]() -> std::optional<int> {
    if (engine_state.local_kernel && engine::kernel_child_running(engine_state.local_kernel->child)) {
      return engine_state.local_kernel->child.pid();
    }
    return std::nullopt;
  });
  kernel_check_ = std::make_unique<app::EngineKernelCheckEnv>(
      paths_, [](const std::string& config, const settings::Settings& s) {
        return lines::build_local_split_config(config, s, lines::process_policy_slot());
      });
  app::register_settings_commands(application.dispatcher(),
                                  app::SettingsCommandDeps{ctx.runtime, paths_, ctx.state.get<settings::AdvancedGate>(),
                                                           *settings_engine_, settings_policy_, *kernel_check_,
                                                           *memory_});
}

// The maintenance preferences come before the account subsystem, which borrows their upstream
// proxy; the synchronisation resolves the API origin through the account subsystem once it exists.
void ProgramServices::wire_maintenance(app::Application& application) {
  app::AppContext& ctx = application.context();
  maintenance_store_ = std::make_unique<settings::MaintenanceStore>(paths_, app::shell_autostart_reader(ctx.shell));
  upstream_proxy_ = std::make_unique<settings::PreferencesUpstreamProxy>(*maintenance_store_);
  maintenance_commands_ = std::make_unique<settings::MaintenanceCommands>(
      *maintenance_store_, app::shell_autostart_switch(ctx.shell), maintenance_clock_);
  web_views_ = std::make_unique<app::ShellWebViewWindows>(ctx.shell);
  auto origin = [this]() -> base::Result<std::string> {
    if (!account_subsystem_) return base::fail("无法创建账号请求");
    return account_subsystem_->direct_api_origin();
  };
  auto adjust = [this](transport::HttpsClientSettings& s) {
    if (account_subsystem_ && account_subsystem_->adjust_client()) account_subsystem_->adjust_client()(s);
  };
  app::register_maintenance_commands(
      application.dispatcher(),
      std::make_shared<app::MaintenanceCommandDeps>(app::MaintenanceCommandDeps{
          ctx.runtime, paths_, *maintenance_store_, *maintenance_commands_,
          settings::ProxySyncEnv{*maintenance_store_, origin, adjust},
          settings::ProxyProbeEnv{*maintenance_store_, probe_cache_, proxy_check_url_, adjust},
          *web_views_}));
}

base::Status ProgramServices::wire_network(app::Application& application) {
  app::AppContext& ctx = application.context();
  auto registry = system_.registry();
  auto programs = system_.system_programs();
  if (!registry || !programs) {
    return base::fail(fmt::format("the system proxy's commands cannot be registered: {}",
                                  (!registry ? registry.error() : programs.error()).text));
  }
  registry_ = std::move(*registry);
  programs_ = std::move(*programs);
  auto& guard = *ctx.state.get<proxy_guard::Runtime>().shared;
  auto& engine_state = ctx.state.get<engine::Runtime>();
  auto& service = ctx.state.get<tun_service::Runtime>();
  kernel_view_ = std::make_unique<network::EngineKernelView>(
      engine_state,
      network::EngineKernelView::Probes{
          [&service] { return engine::current_service_session(service).has_value(); },
          [&engine_state] {
            return engine_state.local_kernel && engine::kernel_child_running(engine_state.local_kernel->child);
          },
          network::kLocalProxyPort});
  system_proxy_ = std::make_unique<network::SystemProxy>(*registry_, paths_, ctx.state.get<network::ProxyRuntime>(),
                                                         guard, *kernel_view_);
  proxy_restore_.proxy = system_proxy_.get();
  app::register_network_commands(application.dispatcher(),
                                 app::NetworkCommandDeps{ctx.runtime, *system_proxy_, guard, []() -> base::Status {
                                                           const lines::Policy policy =
                                                               TRY(lines::current_connection_policy());
                                                           return lines::check_mode_allowed(policy, "system");
                                                         }});
  platform::shell::Shell& shell = ctx.shell;
  network_.bound = std::make_unique<app::ProxyGuardService>(network::GuardTaskDeps{
      ctx.runtime, guard, ctx.state.get<engine::ConnectionGate>(), ctx.state.get<engine::Lifecycle>(), *system_proxy_,
      *guard_routes_,
      [&engine_state, &service]() -> base::Result<bool> {
        auto status = engine::engine_runtime_state(engine_state, service);
        if (!status) return std::unexpected(status.error());
        return status->running;
      },
      [&shell](const std::string& event, const nlohmann::json& payload) { (void)shell.emit(event, payload); }});
  return {};
}

void ProgramServices::wire_diagnostics(app::Application& application) {
  app::AppContext& ctx = application.context();
  app::DiagnosticsCommandDeps deps =
      app::engine_diagnostics_deps(ctx.runtime, ctx.state.get<engine::Runtime>(), ctx.state.get<tun_service::Runtime>(),
                                   diagnostics_.ipv6_echo_urls,
                                   {diagnostics_.route_probe_address, diagnostics_.route_probe_port});
  deps.ipv6.probe_connect_limit = peer_limits_.ipv6_probe_connect;
  deps.ipv6.probe_request_limit = peer_limits_.ipv6_probe_request;
  deps.ipv6.delay_request_limit = peer_limits_.ipv6_delay_request;
  app::register_diagnostics_commands(application.dispatcher(), std::move(deps));
}

}  // namespace program
