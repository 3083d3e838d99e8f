#include "engine/network_owner.h"

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <thread>

#include <fmt/format.h>

#include "base/fs.h"

namespace engine {

base::Result<NetworkOwnerGuard> acquire_network_owner(const platform::Paths& paths, platform::Locks& locks) {
  // Only "no such mutex" lets the start go on: a mutex that cannot be checked may be held.
  auto mutex = locks.open_named_mutex(kTunOwnerMutexName);
  if (mutex) return base::fail(std::string(kTunOwnedElsewhere));
  if (mutex.error().code != platform::win::kFileNotFound) return base::fail(std::string(kTunOwnedElsewhere));

  auto temp = paths.temp_dir();
  if (!temp) return base::fail(std::string(kOwnerLockUnavailable));
  auto lock = locks.try_lock_exclusive(*temp / kNetworkOwnerLockName);
  if (!lock) {
    switch (lock.error().kind) {
      case platform::LockFailure::Kind::kInvalidPath: return base::fail(std::string(kOwnerLockInvalid));
      case platform::LockFailure::Kind::kOpenFailed: return base::fail(std::string(kOwnerLockUnavailable));
      case platform::LockFailure::Kind::kBusy: break;
    }
    return base::fail(std::string(kNetworkOwnedElsewhere));
  }
  return NetworkOwnerGuard{std::move(*lock)};
}

namespace {

std::optional<std::uint16_t> client_port(const nlohmann::json& value) {
  if (!value.is_number_integer()) return std::nullopt;
  if (!value.is_number_unsigned() && value.get<std::int64_t>() < 0) return std::nullopt;
  auto n = value.get<std::uint64_t>();
  if (n > 65535) return std::nullopt;
  return static_cast<std::uint16_t>(n);
}

}  // namespace

std::vector<ListenPort> collect_listen_ports(const nlohmann::json& config, ClientPorts ports) {
  std::vector<ListenPort> out;
  if (!config.is_object()) return out;
  if (auto it = config.find("mixed-port"); it != config.end()) {
    if (auto port = client_port(*it); port && *port == ports.mixed) {
      auto lan = config.find("allow-lan");
      bool all = lan != config.end() && lan->is_boolean() && lan->get<bool>();
      out.push_back({all ? "0.0.0.0" : "127.0.0.1", ports.mixed, false});
    }
  }
  auto inbounds = config.find("inbounds");
  if (inbounds == config.end() || !inbounds->is_array()) return out;
  for (const auto& inbound : *inbounds) {
    if (!inbound.is_object()) continue;
    auto type = inbound.find("type");
    if (type == inbound.end() || !type->is_string() || type->get<std::string>() != "mixed") continue;
    auto listen_port = inbound.find("listen_port");
    if (listen_port == inbound.end()) continue;
    auto port = client_port(*listen_port);
    if (!port || (*port != ports.mixed && *port != ports.lan)) continue;
    auto listen = inbound.find("listen");
    bool all = listen != inbound.end() && listen->is_string() &&
               (listen->get<std::string>() == "0.0.0.0" || listen->get<std::string>() == "::");
    ListenPort entry{all ? "0.0.0.0" : "127.0.0.1", *port, *port == ports.lan};
    if (std::find(out.begin(), out.end(), entry) == out.end()) out.push_back(std::move(entry));
  }
  return out;
}

std::string describe_port_conflict(const ListenPort& port, std::string_view protocol, PortFault fault) {
  std::string_view label = port.lan ? "局域网代理" : "本应用代理";
  switch (fault) {
    case PortFault::kInUse:
      return fmt::format("{}端口 {}（{}）已被占用，请先停止占用该端口的程序；客户端不会自动更换端口", label,
                         port.port, protocol);
    case PortFault::kDenied:
      return fmt::format("无法监听{}端口 {}（{}）：权限不足", label, port.port, protocol);
    case PortFault::kOther:
      break;
  }
  return fmt::format("无法监听{}端口 {}（{}），请检查本机网络状态", label, port.port, protocol);
}

namespace {

PortFault fault_of(platform::PortBind bind) {
  if (bind == platform::PortBind::kInUse) return PortFault::kInUse;
  if (bind == platform::PortBind::kDenied) return PortFault::kDenied;
  return PortFault::kOther;
}

// A port that someone else listens on is worth waiting for; the other faults are not.
std::unexpected<base::Error> port_failure(const ListenPort& port, std::string_view protocol, PortFault fault) {
  auto kind = fault == PortFault::kInUse ? base::ErrorKind::kInUse : base::ErrorKind::kOther;
  return base::fail(kind, describe_port_conflict(port, protocol, fault));
}

}  // namespace

base::Status probe_port_free(const ListenPort& port, platform::Sockets& sockets) {
  // The kernel's listeners take their port with address reuse, so connections of an earlier run
  // still closing (TIME_WAIT, up to a minute) do not hold it; only a listener does. The probe asks
  // the same question, or a LAN-shared port would read as taken long after the last kernel ended.
  const auto tcp = sockets.try_bind_tcp(port.address, port.port);
  if (tcp != platform::PortBind::kFree) {
    // A refused connect means the port is held only by a socket still closing.
    bool closing_only = tcp == platform::PortBind::kInUse && port.address == "127.0.0.1" &&
                        sockets.loopback_connect_refused(port.port, kPortConnectProbeTimeout);
    if (!closing_only) return port_failure(port, "TCP", fault_of(tcp));
  }
  const auto udp = sockets.try_bind_udp(port.address, port.port);
  if (udp != platform::PortBind::kFree) return port_failure(port, "UDP", fault_of(udp));
  return {};
}

base::Status preflight_ports(const nlohmann::json& config, ClientPorts ports) {
  for (const auto& entry : collect_listen_ports(config, ports)) TRY_STATUS(probe_port_free(entry));
  return {};
}

base::Status wait_ports_free(const nlohmann::json& config, ClientPorts ports, std::chrono::seconds busy_whole_seconds) {
  auto entries = collect_listen_ports(config, ports);
  auto started = std::chrono::steady_clock::now();
  for (;;) {
    base::Status first;
    for (const auto& entry : entries) {
      first = probe_port_free(entry);
      if (!first) break;
    }
    if (first) return {};
    auto whole = std::chrono::duration_cast<std::chrono::seconds>(std::chrono::steady_clock::now() - started);
    if (first.error().kind != base::ErrorKind::kInUse || whole > busy_whole_seconds) return first;
    std::this_thread::sleep_for(kPortReleasePollInterval);
  }
}

}  // namespace engine
