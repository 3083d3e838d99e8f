#pragma once
// The subsystems behind the application's service seams, as this program is built.
#include <optional>
#include <string>

#include "app/app.h"
#include "app/commands_account.h"
#include "app/commands_lines.h"
#include "app/commands_rules.h"
#include "app/tray_desktop.h"
#include "lines/automatic.h"
#include "lines/connect.h"
#include "lines/current_line.h"
#include "app/services.h"
#include "app/commands_connect.h"
#include "app/commands_engine_run.h"
#include "app/commands_settings.h"
#include "app/kernel_check_env.h"
#include "app/unbuilt_services.h"
#include "engine/app_services.h"
#include "engine/data_root.h"
#include "platform/file_security.h"
#include "platform/locks.h"
#include "settings/resident_memory.h"
#include "network/constants.h"
#include "network/kernel_view.h"
#include "network/system_proxy.h"
#include "platform/paths.h"
#include "platform/registry.h"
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
  void stop_current_latency_batch() override {}
  app::AccountSubsystem* account = nullptr;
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

// Where the network diagnostics look: the IPv6 echo services and the public address that picks
// the outgoing interface. Tests point them at loopback stand-ins.
struct DiagnosticsSettings {
  std::vector<std::string> ipv6_echo_urls{std::begin(network::kIpv6EchoUrls), std::end(network::kIpv6EchoUrls)};
  std::string route_probe_address = network::kRouteProbeAddress;
  std::uint16_t route_probe_port = network::kRouteProbePort;
};

class ProgramServices {
 public:
  ProgramServices(const platform::Paths& paths, std::optional<std::string> product_name);

  app::Services view();
  // Puts the built subsystems' command bodies into the dispatcher.
  void register_commands(app::Application& application);
  // Before register_commands.
  void set_diagnostics_settings(DiagnosticsSettings settings) { diagnostics_ = std::move(settings); }

 private:
  void wire_network(app::Application& application);
  void wire_engine(app::Application& application);
  void wire_account(app::Application& application);
  void wire_settings(app::Application& application);
  void wire_rules(app::Application& application);
  void wire_connect(app::Application& application);
  void wire_diagnostics(app::Application& application);

  const platform::Paths& paths_;
  platform::LinuxFileSecurity file_security_;
  std::unique_ptr<platform::Locks> locks_;
  LateEngine engine_;
  engine::DataRootOwner data_root_;
  std::shared_ptr<app::EngineRunDeps> engine_run_;
  std::unique_ptr<app::RuntimeEngineState> settings_engine_;
  app::LinesPolicySource settings_policy_;
  std::unique_ptr<app::EngineKernelCheckEnv> kernel_check_;
  settings::ProcMemoryProbe memory_;
  LateNetwork network_;
  std::unique_ptr<platform::RegistryStore> registry_;
  std::unique_ptr<platform::SystemPrograms> programs_;
  std::unique_ptr<network::KernelView> kernel_view_;
  std::unique_ptr<network::SystemProxy> system_proxy_;
  lines::CurrentLineSlot current_line_;
  std::unique_ptr<app::LinesCommandDeps> lines_deps_;
  LateLines lines_;
  std::unique_ptr<platform::LinkLauncher> links_;
  std::unique_ptr<app::AccountSubsystem> account_subsystem_;
  StoreMigration account_;
  std::unique_ptr<lines::RulesEnv> rules_env_;
  lines::AutomaticMembers automatic_;
  lines::NoBackgroundService hosted_;
  std::unique_ptr<lines::ConnectDeps> connect_;
  LateKernelStatus kernel_status_;
  LateProxyRestore proxy_restore_;
  DiagnosticsSettings diagnostics_;
  app::TrayDesktop desktop_;
};

}  // namespace program
