#pragma once
// Network ownership and the listen-port checks made before a kernel starts.
//
// Only one kernel on the machine may take over the network: the client refuses while another
// program announces a TUN kernel, and holds an exclusive lock on `corvane-network-owner.lock` for
// as long as its kernel runs. The kernel listens on fixed ports; a busy one is reported plainly
// instead of picking another.
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "base/result.h"
#include "engine/engine_state.h"
#include "engine/run_constants.h"
#include "platform/locks.h"
#include "platform/paths.h"
#include "platform/sockets.h"

namespace engine {

inline constexpr std::string_view kTunOwnedElsewhere = "另一个客户端正在使用 TUN，请先断开后再切换";
inline constexpr std::string_view kOwnerLockInvalid = "网络互斥文件无效";
inline constexpr std::string_view kOwnerLockUnavailable = "无法检查网络接管状态";
inline constexpr std::string_view kNetworkOwnedElsewhere =
    "另一个客户端正在加速，请先断开后再切换；其他客户端仍可正常打开";

// Refuses while the TUN owner mutex exists (or cannot be checked), then locks the owner file.
base::Result<NetworkOwnerGuard> acquire_network_owner(const platform::Paths& paths, platform::Locks& locks);

// The two ports the client's kernel listens on. Only tests change them.
struct ClientPorts {
  std::uint16_t mixed = kMixedPort;
  std::uint16_t lan = kLanPort;
};

struct ListenPort {
  std::string address;  // "0.0.0.0" or "127.0.0.1"
  std::uint16_t port = 0;
  bool lan = false;
  bool operator==(const ListenPort&) const = default;
};

// The client's own listen ports that `config` asks for, in order, without repeats.
std::vector<ListenPort> collect_listen_ports(const nlohmann::json& config, ClientPorts ports = {});

// Kind of socket failure, for the message.
enum class PortFault { kInUse, kDenied, kOther };
std::string describe_port_conflict(const ListenPort& port, std::string_view protocol, PortFault fault);

// Binds TCP and UDP on the entry and lets go again.
base::Status probe_port_free(const ListenPort& port, platform::Sockets& sockets = platform::system_sockets());

// The first busy port's text, or success.
base::Status preflight_ports(const nlohmann::json& config, ClientPorts ports = {});

// Blocking: waits while a port is only in use (an old kernel still going away), up to about 10 s;
// any other fault ends the wait at once.
base::Status wait_ports_free(const nlohmann::json& config, ClientPorts ports = {},
                             std::chrono::seconds busy_whole_seconds = kPortReleaseWaitWholeSeconds);

}  // namespace engine
