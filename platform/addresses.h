#pragma once
// IP addresses as the system writes them: the family numbers the network inventory reports, the
// parse of an address's text form and the canonical text of its bytes.
#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace platform {

// The `family` of UnicastAddress and Route.
extern const int kIPv4Family;
extern const int kIPv6Family;

using Ipv4Bytes = std::array<std::uint8_t, 4>;
using Ipv6Bytes = std::array<std::uint8_t, 16>;

// The bytes of an address in text form, in network order; nothing when the whole of `text` is not
// one (a prefix length, a zone or anything after a NUL byte is not part of an address).
std::optional<Ipv4Bytes> parse_ipv4(std::string_view text);
std::optional<Ipv6Bytes> parse_ipv6(std::string_view text);

// The system's text of an address: dotted IPv4, compressed lower-case IPv6.
std::string format_ipv4(const Ipv4Bytes& bytes);
std::string format_ipv6(const Ipv6Bytes& bytes);

}  // namespace platform
