#pragma once
// IP addresses as the system writes them: the family numbers the network inventory reports and
// the parse of an address's text form.
#include <array>
#include <cstdint>
#include <optional>
#include <string>

namespace platform {

// The `family` of UnicastAddress and Route.
extern const int kIPv4Family;
extern const int kIPv6Family;

// The bytes of an address in text form, in network order; nothing when `text` is not one
// (a prefix length or zone is not part of an address).
std::optional<std::array<std::uint8_t, 4>> parse_ipv4(const std::string& text);
std::optional<std::array<std::uint8_t, 16>> parse_ipv6(const std::string& text);

}  // namespace platform
