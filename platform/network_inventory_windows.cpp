#include <algorithm>
#include <cstring>
#include <map>
#include <vector>

#include <fmt/format.h>

// winsock2.h before windows.h, and netioapi.h's tables after iphlpapi.h.
#include "platform/winsock_windows.h"

#include <iphlpapi.h>
#include <netioapi.h>

#include "base/win32.h"
#include "platform/addresses.h"
#include "platform/network_inventory.h"

namespace platform {
namespace {

constexpr ULONG kFirstBufferBytes = 15000;
// The list can grow between the call that sizes it and the next; a few rounds settle it.
constexpr int kBufferRounds = 4;

std::optional<UnicastAddress> address_of(const SOCKADDR* sa, std::uint8_t prefix_length) {
  if (sa == nullptr) return std::nullopt;
  if (sa->sa_family == AF_INET) {
    const auto* in = reinterpret_cast<const sockaddr_in*>(sa);
    Ipv4Bytes bytes{};
    std::memcpy(bytes.data(), &in->sin_addr, bytes.size());
    return UnicastAddress{AF_INET, format_ipv4(bytes), prefix_length};
  }
  if (sa->sa_family == AF_INET6) {
    const auto* in6 = reinterpret_cast<const sockaddr_in6*>(sa);
    Ipv6Bytes bytes{};
    std::memcpy(bytes.data(), &in6->sin6_addr, bytes.size());
    return UnicastAddress{AF_INET6, format_ipv6(bytes), prefix_length};
  }
  return std::nullopt;
}

std::string mac_text(const IP_ADAPTER_ADDRESSES& a) {
  const ULONG n = std::min<ULONG>(a.PhysicalAddressLength, MAX_ADAPTER_ADDRESS_LENGTH);
  if (n == 0 || std::all_of(a.PhysicalAddress, a.PhysicalAddress + n, [](BYTE b) { return b == 0; })) return {};
  std::string out;
  for (ULONG i = 0; i < n; ++i) out += fmt::format("{}{:02X}", i ? "-" : "", a.PhysicalAddress[i]);
  return out;
}

// Whether the interface is backed by a device: the interface row's own mark, with the interface
// type as the answer when the row cannot be read.
bool hardware_interface(const IP_ADAPTER_ADDRESSES& a) {
  MIB_IF_ROW2 row{};
  row.InterfaceLuid = a.Luid;
  if (::GetIfEntry2(&row) == NO_ERROR) return row.InterfaceAndOperStatusFlags.HardwareInterface != FALSE;
  return a.IfType == IF_TYPE_ETHERNET_CSMACD || a.IfType == IF_TYPE_IEEE80211;
}

bool multicast_or_broadcast(const SOCKADDR_INET& prefix, std::uint8_t length) {
  if (prefix.si_family == AF_INET) {
    const auto first = reinterpret_cast<const std::uint8_t*>(&prefix.Ipv4.sin_addr)[0];
    return (first & 0xF0) == 0xE0 || (length == 32 && prefix.Ipv4.sin_addr.s_addr == INADDR_BROADCAST);
  }
  return reinterpret_cast<const std::uint8_t*>(&prefix.Ipv6.sin6_addr)[0] == 0xFF;
}

bool unspecified(const SOCKADDR_INET& a) {
  if (a.si_family == AF_INET) return a.Ipv4.sin_addr.s_addr == 0;
  const auto* bytes = reinterpret_cast<const std::uint8_t*>(&a.Ipv6.sin6_addr);
  return std::all_of(bytes, bytes + 16, [](std::uint8_t b) { return b == 0; });
}

class WindowsNetworkInventory final : public NetworkInventory {
 public:
  SysResult<std::vector<Adapter>> adapters() override {
    std::vector<Adapter> out;
    auto status = walk_adapters([&](const IP_ADAPTER_ADDRESSES& a) {
      Adapter adapter;
      adapter.alias = a.FriendlyName ? base::win::narrow(a.FriendlyName) : std::string();
      adapter.index = a.IfIndex != 0 ? a.IfIndex : a.Ipv6IfIndex;
      adapter.up = a.OperStatus == IfOperStatusUp;
      adapter.hardware = hardware_interface(a);
      adapter.mac = mac_text(a);
      adapter.ipv4_metric = a.Ipv4Metric;
      adapter.ipv6_metric = a.Ipv6Metric;
      for (const auto* u = a.FirstUnicastAddress; u != nullptr; u = u->Next) {
        if (auto address = address_of(u->Address.lpSockaddr, u->OnLinkPrefixLength)) {
          adapter.unicast.push_back(std::move(*address));
        }
      }
      out.push_back(std::move(adapter));
    });
    if (!status) return std::unexpected(status.error());
    std::stable_sort(out.begin(), out.end(), [](const Adapter& x, const Adapter& y) { return x.index < y.index; });
    return out;
  }

  SysResult<std::vector<Route>> routes() override {
    // Windows ranks a route by its own metric plus its interface's metric for the family.
    std::map<std::uint32_t, std::pair<std::uint32_t, std::uint32_t>> interface_metrics;
    auto status = walk_adapters([&](const IP_ADAPTER_ADDRESSES& a) {
      interface_metrics[a.IfIndex != 0 ? a.IfIndex : a.Ipv6IfIndex] = {a.Ipv4Metric, a.Ipv6Metric};
      if (a.Ipv6IfIndex != 0) interface_metrics[a.Ipv6IfIndex] = {a.Ipv4Metric, a.Ipv6Metric};
    });
    if (!status) return std::unexpected(status.error());

    PMIB_IPFORWARD_TABLE2 table = nullptr;
    if (DWORD rc = ::GetIpForwardTable2(AF_UNSPEC, &table); rc != NO_ERROR) return std::unexpected(sys_error(rc));
    std::vector<Route> out;
    for (ULONG i = 0; i < table->NumEntries; ++i) {
      const MIB_IPFORWARD_ROW2& row = table->Table[i];
      const auto& prefix = row.DestinationPrefix;
      if (multicast_or_broadcast(prefix.Prefix, prefix.PrefixLength)) continue;
      auto destination = address_of(reinterpret_cast<const SOCKADDR*>(&prefix.Prefix), prefix.PrefixLength);
      if (!destination) continue;
      Route route;
      route.family = destination->family;
      route.destination = std::move(destination->address);
      route.prefix_length = prefix.PrefixLength;
      if (!unspecified(row.NextHop)) {
        if (auto hop = address_of(reinterpret_cast<const SOCKADDR*>(&row.NextHop), 0)) route.gateway = hop->address;
      }
      route.if_index = row.InterfaceIndex;
      route.metric = row.Metric;
      if (auto m = interface_metrics.find(row.InterfaceIndex); m != interface_metrics.end()) {
        route.metric += route.family == AF_INET ? m->second.first : m->second.second;
      }
      out.push_back(std::move(route));
    }
    ::FreeMibTable(table);
    std::stable_sort(out.begin(), out.end(), [](const Route& x, const Route& y) {
      return (x.family == AF_INET) > (y.family == AF_INET);
    });
    return out;
  }

 private:
  template <class Visit>
  SysStatus walk_adapters(Visit&& visit) {
    const ULONG flags = GAA_FLAG_SKIP_ANYCAST | GAA_FLAG_SKIP_MULTICAST | GAA_FLAG_SKIP_DNS_SERVER;
    ULONG size = kFirstBufferBytes;
    std::vector<std::uint64_t> buffer;  // 8-byte aligned, as the structures need
    ULONG rc = ERROR_BUFFER_OVERFLOW;
    for (int round = 0; round < kBufferRounds && rc == ERROR_BUFFER_OVERFLOW; ++round) {
      buffer.assign(size / sizeof(std::uint64_t) + 1, 0);
      rc = ::GetAdaptersAddresses(AF_UNSPEC, flags, nullptr, reinterpret_cast<IP_ADAPTER_ADDRESSES*>(buffer.data()),
                                  &size);
    }
    if (rc == ERROR_NO_DATA) return {};
    if (rc != NO_ERROR) return std::unexpected(sys_error(rc));
    for (auto* a = reinterpret_cast<const IP_ADAPTER_ADDRESSES*>(buffer.data()); a != nullptr; a = a->Next) visit(*a);
    return {};
  }
};

}  // namespace

std::unique_ptr<NetworkInventory> make_windows_network_inventory() {
  return std::make_unique<WindowsNetworkInventory>();
}

}  // namespace platform
