#pragma once
// The current user's four proxy values, the state this client installs, and the comparisons that
// decide whether the proxy still belongs to this client. The only code that touches the values.
//
// Every operation is blocking and opens the key afresh; callers hold the ProxyRuntime lock.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/result.h"
#include "platform/registry.h"

namespace network {

inline constexpr const char* kValueProxyEnable = "ProxyEnable";
inline constexpr const char* kValueProxyServer = "ProxyServer";
inline constexpr const char* kValueProxyOverride = "ProxyOverride";
inline constexpr const char* kValueAutoConfigUrl = "AutoConfigURL";

// One field per value; an absent field is a value that does not exist, which is not the same as
// an empty text. Writing an absent field deletes the value.
struct Snapshot {
  std::optional<std::uint32_t> enabled;  // ProxyEnable
  std::optional<std::string> server;     // ProxyServer
  std::optional<std::string> bypass;     // ProxyOverride
  std::optional<std::string> pac;        // AutoConfigURL
  bool operator==(const Snapshot&) const = default;
};

struct ProxyEndpoint {
  std::string host;  // ASCII lower case, never empty; loopback spellings become 127.0.0.1
  std::uint16_t port = 0;  // never 0
  bool operator==(const ProxyEndpoint&) const = default;
};

// "http=127.0.0.1:18888;https=127.0.0.1:18888;socks=127.0.0.1:18888".
std::string client_proxy_server();
// What the client installs over `current`: enabled, every protocol on the local mixed port, the
// user's bypass list kept, no automatic configuration script.
Snapshot client_proxy_target(const Snapshot& current);

// Endpoints of a ProxyServer text in entry order; absent for an absent text. Never fails:
// entries that do not name a host and port are dropped.
std::optional<std::vector<ProxyEndpoint>> parse_proxy_server_list(const std::optional<std::string>& server);
std::optional<ProxyEndpoint> parse_proxy_server_entry(std::string_view entry);

// enabled, server and pac equal; the bypass list is not compared.
bool proxy_state_eq(const Snapshot& a, const Snapshot& b);
// All four fields equal.
bool snapshot_eq(const Snapshot& a, const Snapshot& b);
// `a` is enabled and one of its endpoints is one of `b`'s.
bool shares_proxy_endpoint(const Snapshot& a, const Snapshot& b);

// Reads ProxyEnable, ProxyServer, ProxyOverride and AutoConfigURL, in that order.
base::Result<Snapshot> read_registry_proxy_state(platform::RegistryStore& registry);
// Writes ProxyServer, AutoConfigURL and ProxyEnable (never ProxyOverride), tells the system the
// settings changed, and reads them back: a state other than `target` is a failure. Values written
// before a failure stay written; undoing them is the caller's business.
base::Status write_registry_proxy_state(platform::RegistryStore& registry, const Snapshot& target);

}  // namespace network
