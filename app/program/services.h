#pragma once
// The subsystems behind the application's service seams, as this program is built.
#include <optional>
#include <string>

#include "app/app.h"
#include "app/commands_account.h"
#include "app/commands_lines.h"
#include "app/tray_desktop.h"
#include "lines/current_line.h"
#include "app/services.h"
#include "app/unbuilt_services.h"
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

class ProgramServices {
 public:
  ProgramServices(const platform::Paths& paths, std::optional<std::string> product_name);

  app::Services view();
  // Puts the built subsystems' command bodies into the dispatcher.
  void register_commands(app::Application& application);

 private:
  void wire_network(app::Application& application);
  void wire_engine(app::Application& application);
  void wire_account(app::Application& application);

  const platform::Paths& paths_;
  app::UnbuiltEngine engine_;
  app::UnbuiltDataRoot data_root_;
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
  app::UnbuiltKernelStatus kernel_status_;
  LateProxyRestore proxy_restore_;
  app::TrayDesktop desktop_;
};

}  // namespace program
