#pragma once
// The client's TUN section of a kernel configuration: the `tun` object, fake-IP DNS and the rule
// that refuses QUIC (browsers fall back to TCP, which the TUN stack carries reliably). Pure text
// transformations, safe on any thread.
#include <cstdint>
#include <string>
#include <string_view>

#include "base/result.h"

namespace engine {

inline constexpr std::string_view kQuicRejectRule = "AND,((NETWORK,UDP),(DST-PORT,443)),REJECT";
inline constexpr std::string_view kFakeIpRange = "198.18.0.1/16";
inline constexpr std::string_view kFakeIpRange6 = "2001:2::0/64";

// What the section takes of the advanced settings.
struct TunOptions {
  std::string stack = "mips";
  std::uint16_t mtu = 9000;
  std::string ipv6 = "auto";  // "off" leaves the IPv6 fake range out
};

// The configuration with the TUN section, two-space indented, members in key order.
base::Result<std::string> apply_tun_section(std::string_view config, const TunOptions& options);

// The configuration with the TUN section and its `enable` set to `enable`, compact. The section is
// written also when `enable` is false.
base::Result<std::string> set_config_tun(std::string_view config, const TunOptions& options, bool enable);

// True exactly when `tun.enable` is the JSON value true.
base::Result<bool> config_tun_enabled(std::string_view config);

}  // namespace engine
