#pragma once
// The line connection commands (connect, initialise, current line, prepare, route mode and TUN,
// clearing the account's lines), the connection statistics and closing, and the connection state
// report, wired to the dispatcher.
#include <functional>
#include <memory>

#include "app/dispatcher.h"
#include "app/state_objects.h"
#include "lines/automatic.h"
#include "lines/connect.h"

namespace app {

struct ConnectCommandDeps {
  // Everything connecting drives; must outlive the dispatcher and every task it started (the
  // clean-up of a replaced line's connections runs after its connect answered).
  lines::ConnectDeps& connect;
  Telemetry& telemetry;
  // Stops the engine completely (network settings given back); the caller holds ConnectionGate.
  std::function<base::Status()> stop_engine;
  // A line's delay from a recent latency test: "automatic" prepares the fastest native line.
  lines::RecentDelay recent_delay;
  // Resolves the native line of `kvr_node_id` without refreshing the snapshot and prepares its
  // kernel entry; unset: native lines cannot be prepared in this build.
  std::function<base::Status(std::string node_id)> resolve_native_connection = {};
};

// node_connect, node_initialize, node_current, node_prepare, connection_set, connection_mode_set,
// account_routes_clear, connection_stats, connection_close and connection_state.
void register_connect_commands(Dispatcher& dispatcher, std::shared_ptr<ConnectCommandDeps> deps);

// The bodies, for callers and tests that drive them directly.
base::Task<base::Result<nlohmann::json>> apply_connection_switches(ConnectCommandDeps& deps,
                                                                   std::optional<bool> system_proxy,
                                                                   std::optional<bool> tun);
base::Task<base::Result<nlohmann::json>> connection_state(ConnectCommandDeps& deps);
base::Task<base::Status> account_routes_clear(ConnectCommandDeps& deps);

}  // namespace app
