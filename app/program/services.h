#pragma once
// The subsystems behind the application's service seams, as this program is built.
#include <optional>
#include <string>
#include <vector>

#include "app/app.h"
#include "app/commands_account.h"
#include "app/commands_latency.h"
#include "app/commands_lines.h"
#include "app/commands_rules.h"
#include "app/tray_desktop.h"
#include "lines/automatic.h"
#include "lines/connect.h"
#include "lines/current_line.h"
#include "lines/constants.h"
#include "lines/latency_constants.h"
#include "lines/vexpath.h"
#include "network/default_routes.h"
#include "app/commands_support.h"
#include "app/services.h"
#include "app/commands_connect.h"
#include "app/commands_engine_run.h"
#include "app/commands_settings.h"
#include "app/commands_maintenance.h"
#include "app/commands_updates.h"
#include "app/commands_service.h"
#include "app/commands_hosted.h"
#include "app/kernel_check_env.h"
#include "engine/app_services.h"
#include "engine/controller.h"
#include "engine/data_root.h"
#include "engine/readiness.h"
#include "engine/run_constants.h"
#include "platform/child_processes.h"
#include "platform/elevation.h"
#include "platform/file_security.h"
#include "platform/locks.h"
#include "platform/named_pipe.h"
#include "platform/network_inventory.h"
#include "platform/resident_memory.h"
#include "platform/service_manager.h"
#include "platform/system.h"
#include "engine/service_ipc/pipe_client.h"
#include "engine/service_ipc/pipe_transport.h"
#include "operator/network_routes.h"
#include "network/constants.h"
#include "network/kernel_view.h"
#include "network/system_proxy.h"
#include "platform/paths.h"
#include "platform/registry.h"
#include "platform/installer_launch.h"
#include "platform/system_programs.h"

namespace program {

// Stored files of older versions move into the private file store at start-up; the native-line
// loader runs through the account subsystem, which exists once the state objects do.
class StoreMigration final : public app::OperatorServices {
 public:
  std::uint64_t session_epoch() override { return account ? account->session_epoch() : 0; }
  void load_native_connection_cache(std::uint64_t epoch) override {
    if (account) account->load_native_connection_cache(epoch);
  }
  base::Status load_private_cache_dir(const std::filesystem::path& dir) override;
  base::Status read_private_cache(const std::filesystem::path& file) override;
  app::AccountSubsystem* account = nullptr;
};

// Start-up asks for the proxy guard task only once setup runs, after the state objects it needs
// exist; until the guard is wired it has nothing to guard.
class LateNetwork final : public app::NetworkServices {
 public:
  base::Task<void> run_proxy_guard() override;
  std::unique_ptr<app::NetworkServices> bound;
};

// The cached connection policy loads at setup through the account subsystem, which exists once
// the state objects do.
class LateLines final : public app::LinesServices {
 public:
  base::Status load_connection_policy() override;
  void stop_current_latency_batch() override;
  app::AccountSubsystem* account = nullptr;
  lines::LatencyService* latency = nullptr;
};

// The signed-in account's native lines as latency tests read them; the account subsystem exists
// once the state objects do.
class AccountNativeLines final : public lines::NativeLineAccess {
 public:
  AccountNativeLines(std::unique_ptr<app::AccountSubsystem>& account, const lines::VexpathEnv& vexpath)
      : account_(account), vexpath_(vexpath) {}
  base::Result<std::string> session_fingerprint() override;
  base::Result<lines::NativeGrant> resolve(std::string_view node_id) override;
  bool still_authorised(const lines::NativeGrant& grant) override;
  base::Result<std::string> fill_native_entries(std::string config) override;

 private:
  std::unique_ptr<app::AccountSubsystem>& account_;
  const lines::VexpathEnv& vexpath_;
};

// The status monitor gives the proxy back through the system proxy, which exists once the state
// objects do.
class LateProxyRestore final : public app::SystemProxyRestore {
 public:
  base::Status release_system_proxy() override;
  network::SystemProxy* proxy = nullptr;
};

// The engine's start-up and exit services need the state objects; until they are bound nothing
// can run, so there is nothing to stop.
class LateEngine final : public app::EngineServices {
 public:
  base::Task<base::Status> shutdown_engine() override;
  void stop_local_kernel_child() override;
  base::Task<void> prefill_service_status() override;
  void register_kernel_log(const std::filesystem::path& runtime_log) override;
  std::unique_ptr<engine::EngineAppServices> bound;
};

// The status monitor reads the kernel through the engine state, which exists once the state
// objects do.
class LateKernelStatus final : public app::KernelStatusView {
 public:
  base::Result<std::optional<std::string>> local_kernel_state() override;
  bool service_session_active() override;
  bool kernel_child_running(engine::KernelChild& child) override;
  std::unique_ptr<engine::EngineKernelStatus> bound;
};

// The start-up repair's ownership operations, carried out by the engine's DataRootOwner.
class EngineDataRoot final : public app::DataRootOwnership {
 public:
  explicit EngineDataRoot(engine::DataRootOwner& owner) : owner_(owner) {}

  base::Result<std::string> process_user_sid() override { return owner_.process_user_sid(); }
  base::Result<std::string> owner_only_descriptor_owner(const std::string& sid) override {
    return owner_.owner_only_descriptor_owner(sid);
  }
  base::Result<bool> root_owned_by(const std::filesystem::path& root, const std::string& sid) override {
    return owner_.root_owned_by(root, sid);
  }
  std::expected<void, app::OsError> set_root_owner(const std::filesystem::path& root,
                                                   const std::string& sid) override {
    return owner_.set_root_owner(root, sid);
  }
  base::Status rebuild_root(const std::filesystem::path& root, const std::string& sid) override {
    return owner_.rebuild_root(root, sid);
  }
  base::Status clear_stale_instance_lock(const std::filesystem::path& root, const std::string& sid) override {
    return owner_.clear_stale_instance_lock(root, sid);
  }
  base::Status finish_interrupted_rebuild(const std::filesystem::path& root) override {
    return owner_.finish_interrupted_rebuild(root);
  }

 private:
  engine::DataRootOwner& owner_;
};

// The operator API origin the subsystems talk to (the build's default in the shipped program, a
// stand-in's in tests and the local run) and, for those, the stand-in's test authority, trusted
// beside the system's for the operator's requests, the release check and the update download.
struct OperatorTarget {
  std::string origin;
  std::optional<std::filesystem::path> trust_file;
};

// The public addresses a user's client takes from the build, pointed at the operator stand-in in
// the local run and the tests: what each latency test fetches through a line, and where the GEOIP
// country lists come from. Unset, the build's own.
struct StandInAddresses {
  std::optional<std::string> latency_check_url;
  std::optional<std::string> geoip_base;
};

// Where the network diagnostics look: the IPv6 echo services and the public address that picks
// the outgoing interface. Tests point them at loopback stand-ins.
struct DiagnosticsSettings {
  std::vector<std::string> ipv6_echo_urls{std::begin(network::kIpv6EchoUrls), std::end(network::kIpv6EchoUrls)};
  std::string route_probe_address = network::kRouteProbeAddress;
  std::uint16_t route_probe_port = network::kRouteProbePort;
};

// How long the program waits on its local peers: the kernel's controller, the background service,
// the latency tests' probe kernels, the IPv6 check's services and the operator's short exchanges. The build's values are made for a user's machine; tests whose
// peers always answer set them generously, so that a loaded machine never passes for a silent peer.
struct PeerLimits {
  engine::WaitLimits controller_ready = {engine::kControllerReadyLimit, engine::kControllerReadyPollInterval};
  engine::ControllerLimits controller = {};
  engine::WaitLimits network_ready = {engine::kTunReadyLimit};
  engine::service_ipc::TransportSettings service_transport = {};
  op::ExchangeLimits operator_exchanges = {};
  std::chrono::milliseconds probe_start = lines::kProbeStartLimit;
  std::chrono::milliseconds probe_ready_attempt = lines::kProbeReadyAttempt;
  std::chrono::milliseconds latency_slot_wait = lines::kBatchSlotWait;
  std::chrono::milliseconds delay_request = lines::kDelayRequestLimit;
  std::chrono::milliseconds ipv6_probe_connect = network::kIpv6ProbeConnectTimeout;
  std::chrono::milliseconds ipv6_probe_request = network::kIpv6ProbeRequestTimeout;
  std::chrono::milliseconds ipv6_delay_request = network::kIpv6DelayRequestTimeout;
};

class ProgramServices {
 public:
  ProgramServices(const platform::Paths& paths, std::optional<std::string> product_name,
                  OperatorTarget operator_target);

  app::Services view();
  // Puts the built subsystems' command bodies into the dispatcher. Fails, naming what is missing,
  // when a subsystem cannot register its commands: the program does not start half wired.
  base::Status register_commands(app::Application& application);
  // The maintenance preferences, whose upstream proxy the operator client uses and the update
  // download is to use (null before register_commands).
  settings::MaintenanceStore* maintenance_store() { return maintenance_store_.get(); }
  // Before register_commands.
  void set_diagnostics_settings(DiagnosticsSettings settings) { diagnostics_ = std::move(settings); }
  // The adapters and routes native lines choose their egress from (the machine's by default).
  void set_network_inventory(std::unique_ptr<platform::NetworkInventory> inventory) {
    inventory_.replace(std::move(inventory));
  }
  // The connectivity-check address the upstream proxy test fetches through the proxy under test
  // (tests: a loopback endpoint). Before register_commands.
  void set_proxy_check_url(std::string url) { proxy_check_url_ = std::move(url); }
  // The one port a kernel configuration from the page may listen on: the client's own. The test
  // bridge's browser tests start kernels beside the client's and name a port of their own.
  void set_page_config_port(std::uint16_t port) { page_config_port_ = port; }
  // Before register_commands.
  void set_peer_limits(PeerLimits limits) { peer_limits_ = std::move(limits); }
  // Before register_commands.
  void set_stand_in_addresses(StandInAddresses addresses) { stand_ins_ = std::move(addresses); }
  // The key that verifies update packages instead of the build's (tests: the fixtures' key).
  // Before register_commands.
  void set_updater_public_key(std::string key) { updater_public_key_ = std::move(key); }
  // Where the update download connects instead of what a package host's name resolves to, in
  // curl's "HOST:PORT:CONNECT-TO-HOST:CONNECT-TO-PORT" form (tests: a stand-in on loopback that
  // serves under a named host). Before register_commands.
  void set_update_connect_to(std::vector<std::string> entries) { update_connect_to_ = std::move(entries); }
  // How an update's installer is started and the process ended (the system's by default).
  // Before register_commands.
  void set_installer_launch(std::unique_ptr<platform::InstallerLaunch> launch) { installer_launch_ = std::move(launch); }
  // The updater component's command group as registered with the shell (after register_commands).
  const app::UpdaterCommandGroup* updater_group() const { return updater_group_.get(); }

 private:
  base::Status wire_network(app::Application& application);
  void wire_engine(app::Application& application);
  base::Status wire_account(app::Application& application);
  void wire_settings(app::Application& application);
  void wire_maintenance(app::Application& application);
  base::Status wire_updates(app::Application& application);
  void wire_rules(app::Application& application);
  base::Status wire_connect(app::Application& application);
  void wire_latency(app::Application& application);
  base::Status wire_service(app::Application& application);
  void wire_diagnostics(app::Application& application);

  // What the engine's start and stop reach above the engine: the latency tests, the proxy guard,
  // the system proxy and the kernel the background service hosts (none without its components).
  // Each is looked up when called, as the wiring makes them around the engine's.
  class EngineNeighbours final : public engine::StopNeighbours {
   public:
    explicit EngineNeighbours(ProgramServices& services) : services_(services) {}
    void cancel_latency_tests() override;
    void disable_proxy_guard() override;
    base::Status release_system_proxy() override;
    base::Status stop_service_kernel() override;
    proxy_guard::Shared* guard = nullptr;

   private:
    ProgramServices& services_;
  };

  // core_start's checks: the loaded connection policy and the rule source in force. The rules
  // are made later than the engine's commands, so they are looked up when called.
  class EngineStartChecks final : public app::StartChecks {
   public:
    explicit EngineStartChecks(ProgramServices& services) : services_(services) {}
    base::Result<bool> allow_mode_change() override;
    base::Result<std::string> effective_rule_source() override;

   private:
    ProgramServices& services_;
  };

  // The connect commands' engine stop and recent latency results, looked up when called.
  class ConnectAccess final : public app::ConnectNeighbours {
   public:
    explicit ConnectAccess(ProgramServices& services) : services_(services) {}
    base::Status stop_engine() override;
    std::optional<std::uint16_t> recent_delay(std::string_view id) override;

   private:
    ProgramServices& services_;
  };

  // Signing out (and forgetting the account after a forced sign-out) ends the connection: the
  // current line is forgotten and the engine stops, which gives the user's network settings back.
  class SignOutAccess final : public app::AccountNeighbours {
   public:
    explicit SignOutAccess(ProgramServices& services) : services_(services) {}
    void clear_current_line() override { services_.current_line_.clear(); }
    base::Status stop_engine() override;

   private:
    ProgramServices& services_;
  };

  // node_prepare's native line, through the native entries; wired only with the account subsystem.
  class NativePreparation final : public app::NativeLinePreparation {
   public:
    explicit NativePreparation(ProgramServices& services) : services_(services) {}
    base::Status prepare(std::string node_id) override;

   private:
    ProgramServices& services_;
  };

  // The machine's network inventory, or the one a test put in its place before the commands were
  // registered: what reads the inventory holds the slot, never the replaced object.
  class InventorySlot final : public platform::NetworkInventory {
   public:
    explicit InventorySlot(std::unique_ptr<platform::NetworkInventory> inner) : inner_(std::move(inner)) {}
    platform::SysResult<std::vector<platform::Adapter>> adapters() override { return inner_->adapters(); }
    platform::SysResult<std::vector<platform::Route>> routes() override { return inner_->routes(); }
    void replace(std::unique_ptr<platform::NetworkInventory> inner) { inner_ = std::move(inner); }

   private:
    std::unique_ptr<platform::NetworkInventory> inner_;
  };

  // What native lines need of the account, which is made later than the native entries, so it is
  // looked up when called.
  class VexpathAccess final : public lines::VexpathNeighbours {
   public:
    explicit VexpathAccess(ProgramServices& services) : services_(services) {}
    base::Result<op::NativeConnection> resolve(std::string_view node_id, bool may_refresh) override;

   private:
    ProgramServices& services_;
  };

  const platform::Paths& paths_;
  const std::optional<std::string> product_name_;
  // This system's implementations of the platform's interfaces.
  const platform::System system_{paths_};
  std::unique_ptr<platform::FileSecurity> file_security_ = system_.file_security();
  std::unique_ptr<platform::Locks> locks_;
  // The kernel is started tied to the client's life.
  std::unique_ptr<platform::ChildProcesses> processes_;
  EngineNeighbours engine_neighbours_{*this};
  engine::StartupStages startup_stages_;
  EngineStartChecks engine_start_checks_{*this};
  ConnectAccess connect_neighbours_{*this};
  SignOutAccess sign_out_{*this};
  NativePreparation native_preparation_{*this};
  LateEngine engine_;
  engine::DataRootOwner data_root_;
  EngineDataRoot data_root_repair_{data_root_};
  std::shared_ptr<app::EngineRunDeps> engine_run_;
  std::unique_ptr<app::RuntimeEngineState> settings_engine_;
  app::LinesPolicySource settings_policy_;
  std::unique_ptr<app::EngineKernelCheckEnv> kernel_check_;
  std::unique_ptr<platform::ResidentMemory> memory_ = system_.resident_memory();
  LateNetwork network_;
  std::unique_ptr<platform::RegistryStore> registry_;
  std::unique_ptr<platform::SystemPrograms> programs_;
  std::unique_ptr<network::KernelView> kernel_view_;
  std::unique_ptr<network::SystemProxy> system_proxy_;
  lines::CurrentLineSlot current_line_;
  std::unique_ptr<app::LinesCommandDeps> lines_deps_;
  LateLines lines_;
  std::unique_ptr<platform::LinkLauncher> links_;
  const OperatorTarget operator_target_;
  std::unique_ptr<app::AccountSubsystem> account_subsystem_;
  StoreMigration account_;
  std::unique_ptr<lines::RulesEnv> rules_env_;
  lines::AutomaticMembers automatic_;
  std::unique_ptr<platform::ServiceManager> service_manager_;
  std::unique_ptr<platform::NamedPipes> pipes_;
  std::unique_ptr<engine::service_ipc::ServiceLink> service_link_;
  std::shared_ptr<app::ServiceStatusDeps> service_status_;
  std::shared_ptr<app::CoreLogsDeps> core_logs_;
  std::unique_ptr<platform::Elevation> elevation_;
  std::shared_ptr<app::TunCheckDeps> tun_check_;
  std::shared_ptr<app::ServiceActionDeps> service_actions_;
  app::ServiceHosting* service_hosting_ = nullptr;
  InventorySlot inventory_{system_.network_inventory()};
  // The guard reads the routes every 2 s: straight from the inventory, without starting the tool.
  std::unique_ptr<network::DefaultRouteReader> guard_routes_ = network::make_inventory_route_reader(inventory_);
  VexpathAccess vexpath_account_{*this};
  const lines::VexpathEnv vexpath_{vexpath_account_, paths_, inventory_};
  lines::VexpathLineEntries native_{vexpath_};
  std::shared_ptr<app::SupportCommandDeps> support_;
  std::unique_ptr<lines::HostedKernel> hosted_ = std::make_unique<lines::NoBackgroundService>();
  // What connecting reads through: the effective advanced settings and the rule source.
  std::unique_ptr<settings::EffectiveSettings> connect_settings_;
  std::unique_ptr<lines::RuleSourceApplier> connect_rules_;
  std::unique_ptr<lines::ConnectDeps> connect_;
  AccountNativeLines latency_native_{account_subsystem_, vexpath_};
  std::unique_ptr<lines::LatencyService> latency_;
  std::unique_ptr<lines::SubscriptionDeps> subscription_deps_;
  std::unique_ptr<app::LatencyCommandDeps> latency_deps_;
  LateKernelStatus kernel_status_;
  LateProxyRestore proxy_restore_;
  DiagnosticsSettings diagnostics_;
  PeerLimits peer_limits_;
  StandInAddresses stand_ins_;
  app::TrayDesktop desktop_;
  std::unique_ptr<settings::MaintenanceStore> maintenance_store_;
  std::unique_ptr<settings::PreferencesUpstreamProxy> upstream_proxy_;
  base::SystemClock maintenance_clock_;
  std::unique_ptr<settings::MaintenanceCommands> maintenance_commands_;
  std::unique_ptr<updates::UpdaterConfig> updater_config_;
  std::unique_ptr<updates::StoredPreferences> update_preferences_;
  std::unique_ptr<updates::ReleaseCheck> release_check_;
  std::unique_ptr<updates::PackageTrust> package_trust_;
  std::optional<std::string> updater_public_key_;
  std::vector<std::string> update_connect_to_;
  std::unique_ptr<platform::InstallerLaunch> installer_launch_;
  std::unique_ptr<app::ShellProgressEvents> update_events_;
  std::unique_ptr<updates::InstallerEnv> installer_env_;
  std::shared_ptr<app::UpdaterCommandGroup> updater_group_;
  settings::ProxyProbeCache probe_cache_;
  std::string proxy_check_url_ = std::string(settings::kProxyProbeUrl);
  std::uint16_t page_config_port_ = engine::kMixedPort;
  std::unique_ptr<app::ShellWebViewWindows> web_views_;
};

}  // namespace program
