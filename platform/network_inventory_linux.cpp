#include <arpa/inet.h>
#include <ifaddrs.h>
#include <linux/netlink.h>
#include <linux/rtnetlink.h>
#include <net/if.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <fstream>
#include <map>

#include <fmt/format.h>

#include "base/fs.h"
#include "platform/network_inventory.h"

namespace platform {
namespace {

namespace fs = std::filesystem;
constexpr int kNetlinkReplyTimeoutMs = 2000;
constexpr std::size_t kNetlinkDumpLimitBytes = 16 * 1024 * 1024;

std::string read_line(const fs::path& p) {
  std::ifstream in(p);
  std::string line;
  std::getline(in, line);
  return line;
}

std::string address_text(int family, const void* addr) {
  char buf[INET6_ADDRSTRLEN] = {};
  if (!::inet_ntop(family, addr, buf, sizeof buf)) return {};
  return buf;
}

std::uint8_t prefix_of_mask(int family, const sockaddr* mask) {
  if (!mask) return family == AF_INET ? 32 : 128;
  const unsigned char* bytes;
  std::size_t n;
  if (family == AF_INET) {
    bytes = reinterpret_cast<const unsigned char*>(&reinterpret_cast<const sockaddr_in*>(mask)->sin_addr);
    n = 4;
  } else {
    bytes = reinterpret_cast<const unsigned char*>(&reinterpret_cast<const sockaddr_in6*>(mask)->sin6_addr);
    n = 16;
  }
  std::uint8_t bits = 0;
  for (std::size_t i = 0; i < n; ++i) bits = static_cast<std::uint8_t>(bits + __builtin_popcount(bytes[i]));
  return bits;
}

SysResult<std::vector<std::uint8_t>> netlink_dump(int family) {
  base::UniqueFd fd(::socket(AF_NETLINK, SOCK_RAW | SOCK_CLOEXEC, NETLINK_ROUTE));
  if (!fd) return errno_fail(errno);
  struct {
    nlmsghdr nh;
    rtmsg rt;
  } req{};
  req.nh.nlmsg_len = NLMSG_LENGTH(sizeof(rtmsg));
  req.nh.nlmsg_type = RTM_GETROUTE;
  req.nh.nlmsg_flags = NLM_F_REQUEST | NLM_F_DUMP;
  req.nh.nlmsg_seq = 1;
  req.rt.rtm_family = static_cast<unsigned char>(family);
  sockaddr_nl kernel{};
  kernel.nl_family = AF_NETLINK;
  if (::sendto(fd.get(), &req, req.nh.nlmsg_len, 0, reinterpret_cast<sockaddr*>(&kernel), sizeof kernel) < 0)
    return errno_fail(errno);
  std::vector<std::uint8_t> all;
  std::vector<std::uint8_t> buf(64 * 1024);
  for (;;) {
    pollfd p{fd.get(), POLLIN, 0};
    int n = ::poll(&p, 1, kNetlinkReplyTimeoutMs);
    if (n == 0) return sys_fail(win::kTimeout);
    if (n < 0) {
      if (errno == EINTR) continue;
      return errno_fail(errno);
    }
    ssize_t got = ::recv(fd.get(), buf.data(), buf.size(), 0);
    if (got < 0) {
      if (errno == EINTR) continue;
      return errno_fail(errno);
    }
    std::vector<std::uint8_t> chunk(buf.begin(), buf.begin() + got);
    bool done = false;
    if (!parse_route_dump(chunk, &done)) return sys_fail(win::kInvalidParameter);
    all.insert(all.end(), chunk.begin(), chunk.end());
    if (done || got == 0) return all;
    if (all.size() > kNetlinkDumpLimitBytes) return sys_fail(win::kInvalidParameter);
  }
}

class LinuxNetworkInventory final : public NetworkInventory {
 public:
  explicit LinuxNetworkInventory(fs::path sysfs) : sysfs_(std::move(sysfs)) {}

  SysResult<std::vector<Adapter>> adapters() override {
    ifaddrs* list = nullptr;
    if (::getifaddrs(&list) != 0) return errno_fail(errno);
    std::vector<InterfaceAddressEntry> entries;
    for (ifaddrs* a = list; a; a = a->ifa_next) {
      if (!a->ifa_name) continue;
      InterfaceAddressEntry e;
      e.name = a->ifa_name;
      e.index = ::if_nametoindex(a->ifa_name);
      e.flags = a->ifa_flags;
      if (a->ifa_addr && (a->ifa_addr->sa_family == AF_INET || a->ifa_addr->sa_family == AF_INET6)) {
        int fam = a->ifa_addr->sa_family;
        const void* raw = fam == AF_INET
                              ? static_cast<const void*>(&reinterpret_cast<sockaddr_in*>(a->ifa_addr)->sin_addr)
                              : static_cast<const void*>(&reinterpret_cast<sockaddr_in6*>(a->ifa_addr)->sin6_addr);
        e.address = UnicastAddress{fam, address_text(fam, raw), prefix_of_mask(fam, a->ifa_netmask)};
      }
      entries.push_back(std::move(e));
    }
    ::freeifaddrs(list);
    return assemble_adapters(entries, sysfs_);
  }

  SysResult<std::vector<Route>> routes() override {
    std::vector<Route> out;
    for (int family : {AF_INET, AF_INET6}) {
      auto bytes = TRY(netlink_dump(family));
      auto parsed = parse_route_dump(bytes);
      if (!parsed) return sys_fail(win::kInvalidParameter);
      out.insert(out.end(), parsed->begin(), parsed->end());
    }
    return out;
  }

 private:
  fs::path sysfs_;
};

}  // namespace

std::vector<Adapter> assemble_adapters(const std::vector<InterfaceAddressEntry>& entries, const fs::path& sysfs_net) {
  std::map<std::uint32_t, Adapter> by_index;
  for (const auto& e : entries) {
    auto& a = by_index[e.index];
    if (a.alias.empty()) {
      a.alias = e.name;
      a.index = e.index;
      fs::path dir = sysfs_net / e.name;
      std::string oper = read_line(dir / "operstate");
      // Loopback and some virtual links report "unknown"; then the flags decide.
      a.up = oper == "up" || (oper == "unknown" && (e.flags & IFF_UP) && (e.flags & IFF_RUNNING)) ||
             (oper.empty() && (e.flags & IFF_UP) && (e.flags & IFF_RUNNING));
      std::error_code ec;
      a.hardware = fs::exists(dir / "device", ec) && !(e.flags & IFF_LOOPBACK);
      std::string mac = read_line(dir / "address");
      if (!mac.empty() && mac != "00:00:00:00:00:00") {
        std::replace(mac.begin(), mac.end(), ':', '-');
        for (auto& c : mac) c = static_cast<char>(c >= 'a' && c <= 'f' ? c - 32 : c);
        a.mac = mac;
      }
    }
    if (e.address && std::find(a.unicast.begin(), a.unicast.end(), *e.address) == a.unicast.end())
      a.unicast.push_back(*e.address);
  }
  std::vector<Adapter> out;
  for (auto& [index, a] : by_index) out.push_back(std::move(a));
  return out;
}

std::optional<std::vector<Route>> parse_route_dump(const std::vector<std::uint8_t>& bytes, bool* done) {
  std::vector<Route> out;
  std::size_t off = 0;
  if (done) *done = false;
  while (off + sizeof(nlmsghdr) <= bytes.size()) {
    nlmsghdr nh;
    std::memcpy(&nh, bytes.data() + off, sizeof nh);
    if (nh.nlmsg_len < sizeof(nlmsghdr) || off + nh.nlmsg_len > bytes.size()) return std::nullopt;
    if (nh.nlmsg_type == NLMSG_DONE) {
      if (done) *done = true;
      return out;
    }
    if (nh.nlmsg_type == NLMSG_ERROR) return std::nullopt;
    if (nh.nlmsg_type == RTM_NEWROUTE) {
      if (nh.nlmsg_len < NLMSG_LENGTH(sizeof(rtmsg))) return std::nullopt;
      rtmsg rt;
      std::memcpy(&rt, bytes.data() + off + NLMSG_HDRLEN, sizeof rt);
      Route r;
      r.family = rt.rtm_family;
      r.prefix_length = rt.rtm_dst_len;
      std::uint32_t table = rt.rtm_table;
      std::size_t addr_len = rt.rtm_family == AF_INET ? 4 : 16;
      std::size_t a = off + NLMSG_HDRLEN + NLMSG_ALIGN(sizeof(rtmsg));
      std::size_t end = off + nh.nlmsg_len;
      while (a + sizeof(rtattr) <= end) {
        rtattr at;
        std::memcpy(&at, bytes.data() + a, sizeof at);
        if (at.rta_len < sizeof(rtattr) || a + at.rta_len > end) return std::nullopt;
        const std::uint8_t* payload = bytes.data() + a + RTA_LENGTH(0);
        std::size_t plen = at.rta_len - RTA_LENGTH(0);
        auto addr = [&]() -> std::optional<std::string> {
          if (plen != addr_len) return std::nullopt;
          unsigned char tmp[16];
          std::memcpy(tmp, payload, plen);
          return address_text(rt.rtm_family, tmp);
        };
        auto u32 = [&]() -> std::optional<std::uint32_t> {
          if (plen != 4) return std::nullopt;
          std::uint32_t v;
          std::memcpy(&v, payload, 4);
          return v;
        };
        switch (at.rta_type) {
          case RTA_DST: if (auto s = addr()) r.destination = *s; break;
          case RTA_GATEWAY: r.gateway = addr(); break;
          case RTA_PREFSRC: r.preferred_source = addr(); break;
          case RTA_OIF: if (auto v = u32()) r.if_index = *v; break;
          case RTA_PRIORITY: if (auto v = u32()) r.metric = *v; break;
          case RTA_TABLE: if (auto v = u32()) table = *v; break;
          default: break;
        }
        a += RTA_ALIGN(at.rta_len);
      }
      bool family_ok = rt.rtm_family == AF_INET || rt.rtm_family == AF_INET6;
      if (family_ok && table == RT_TABLE_MAIN && rt.rtm_type == RTN_UNICAST) {
        if (r.destination.empty()) r.destination = rt.rtm_family == AF_INET ? "0.0.0.0" : "::";
        out.push_back(std::move(r));
      }
    }
    off += NLMSG_ALIGN(nh.nlmsg_len);
  }
  return out;
}

std::unique_ptr<NetworkInventory> make_linux_network_inventory(fs::path sysfs_net) {
  return std::make_unique<LinuxNetworkInventory>(std::move(sysfs_net));
}

}  // namespace platform
