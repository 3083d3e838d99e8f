#pragma once
// The maintenance commands wired to the dispatcher: the ten synchronous preference and upstream
// proxy commands, and on the blocking pool the operator-proxy synchronisation, the proxy test
// and the maintenance actions.
#include <memory>

#include "app/dispatcher.h"
#include "base/clock.h"
#include "base/runtime.h"
#include "platform/paths.h"
#include "platform/shell/shell.h"
#include "settings/maintenance_actions.h"
#include "settings/maintenance_commands.h"
#include "settings/maintenance_store.h"
#include "settings/proxy_sync.h"

namespace app {

inline constexpr std::string_view kMaintenanceTaskFailedText = "blocking task did not complete";

// The desktop shell's start-at-login switch and reader.
settings::AutostartSwitch shell_autostart_switch(platform::shell::Shell& shell);
std::function<base::Result<bool>()> shell_autostart_reader(platform::shell::Shell& shell);

// The shell's open web views, as the cache clearing sees them.
class ShellWebViewWindows final : public settings::WebViewWindows {
 public:
  explicit ShellWebViewWindows(platform::shell::WindowFacet& shell) : shell_(shell) {}
  std::vector<std::string> labels() override { return shell_.window_labels(); }
  base::Status clear_browsing_data(const std::string& label) override {
    return shell_.window_clear_browsing_data(label);
  }

 private:
  platform::shell::WindowFacet& shell_;
};

struct MaintenanceCommandDeps {
  base::Runtime& runtime;
  const platform::Paths& paths;
  settings::MaintenanceStore& store;
  settings::MaintenanceCommands& commands;
  settings::ProxySyncEnv sync;
  settings::ProxyProbeEnv probe;
  settings::WebViewWindows& windows;
};

// Registers the thirteen bodies; the dependencies must outlive the dispatcher.
void register_maintenance_commands(Dispatcher& dispatcher, std::shared_ptr<MaintenanceCommandDeps> deps);

}  // namespace app
