/*
 * Parses address text into network-order bytes with inet_pton and takes the family numbers from
 * the system headers.
 */
#include "platform/addresses.h"

#include <arpa/inet.h>
#include <sys/socket.h>

#include <cstring>

namespace platform {

const int kIPv4Family = AF_INET;
const int kIPv6Family = AF_INET6;

std::optional<std::array<std::uint8_t, 4>> parse_ipv4(const std::string& text) {
  in_addr a{};
  if (::inet_pton(AF_INET, text.c_str(), &a) != 1) return std::nullopt;
  std::array<std::uint8_t, 4> bytes{};
  std::memcpy(bytes.data(), &a.s_addr, bytes.size());
  return bytes;
}

std::optional<std::array<std::uint8_t, 16>> parse_ipv6(const std::string& text) {
  in6_addr a{};
  if (::inet_pton(AF_INET6, text.c_str(), &a) != 1) return std::nullopt;
  std::array<std::uint8_t, 16> bytes{};
  std::memcpy(bytes.data(), a.s6_addr, bytes.size());
  return bytes;
}

}  // namespace platform
