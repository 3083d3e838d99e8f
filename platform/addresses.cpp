/*
 * Converts addresses between text and network-order bytes with the system's own functions, through
 * one template for parsing and one for formatting, each sized by the address family. Failures come
 * back as an empty optional or an empty string.
 */
#include "platform/addresses.h"

#ifdef _WIN32
#include "platform/winsock_windows.h"
#else
#include <arpa/inet.h>
#include <sys/socket.h>
#endif

#include <cstring>

namespace platform {

// Taken from the system headers, because the number for IPv6 differs between platforms.
const int kIPv4Family = AF_INET;
const int kIPv6Family = AF_INET6;

namespace {

// inet_pton reads up to the first NUL, so a text with one inside would pass for its head.
template <std::size_t N>
std::optional<std::array<std::uint8_t, N>> parse(int family, std::string_view text) {
  if (text.find('\0') != std::string_view::npos) return std::nullopt;
#ifdef _WIN32
  if (!win::winsock_ready()) return std::nullopt;
#endif
  // Large enough for IPv6; for IPv4 only the first 4 bytes are copied out.
  unsigned char buffer[16] = {};
  // The view may lack a terminating NUL, hence the string. Only 1 means success.
  if (::inet_pton(family, std::string(text).c_str(), buffer) != 1) return std::nullopt;
  std::array<std::uint8_t, N> bytes{};
  std::memcpy(bytes.data(), buffer, N);
  return bytes;
}

template <std::size_t N>
std::string format(int family, const std::array<std::uint8_t, N>& bytes) {
#ifdef _WIN32
  if (!win::winsock_ready()) return {};
#endif
  char text[INET6_ADDRSTRLEN] = {};
  if (::inet_ntop(family, bytes.data(), text, sizeof(text)) == nullptr) return {};
  return text;
}

}  // namespace

std::optional<Ipv4Bytes> parse_ipv4(std::string_view text) { return parse<4>(AF_INET, text); }
std::optional<Ipv6Bytes> parse_ipv6(std::string_view text) { return parse<16>(AF_INET6, text); }

std::string format_ipv4(const Ipv4Bytes& bytes) { return format(AF_INET, bytes); }
std::string format_ipv6(const Ipv6Bytes& bytes) { return format(AF_INET6, bytes); }

}  // namespace platform
