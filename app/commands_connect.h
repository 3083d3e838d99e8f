#pragma once
// The line connection commands (connect, initialise, current line, prepare, route mode and TUN,
// clearing the account's lines), the connection statistics and closing, and the connection state
// report, wired to the dispatcher.
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "app/dispatcher.h"
#include "app/state_objects.h"
#include "lines/automatic.h"
#include "lines/connect.h"

namespace app {

// What the connect commands reach outside connecting itself.
class ConnectNeighbours {
 public:
  // Stops the engine completely (network settings given back); the caller holds ConnectionGate.
  virtual base::Status stop_engine() = 0;
  // A line's delay from a recent latency test: "automatic" prepares the fastest native line.
  virtual std::optional<std::uint16_t> recent_delay(std::string_view id) = 0;

 protected:
  ~ConnectNeighbours() = default;
};

// node_prepare's native line: resolves the line of `kvr_node_id` without refreshing the snapshot
// and prepares its kernel entry.
class NativeLinePreparation {
 public:
  virtual base::Status prepare(std::string node_id) = 0;

 protected:
  ~NativeLinePreparation() = default;
};

// A build without native lines: node_prepare answers that a native line cannot be prepared.
NativeLinePreparation& no_native_lines();

struct ConnectCommandDeps {
  // Everything connecting drives; must outlive the dispatcher and every task it started (the
  // clean-up of a replaced line's connections runs after its connect answered).
  lines::ConnectDeps& connect;
  Telemetry& telemetry;
  ConnectNeighbours& neighbours;
  NativeLinePreparation& native = no_native_lines();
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
