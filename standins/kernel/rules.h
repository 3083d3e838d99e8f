#pragma once
// Rule matching: which outbound a connection takes.
#include <cstdint>
#include <optional>
#include <string>

#include "standins/kernel/asio.h"
#include "standins/kernel/config.h"

namespace pelk {

struct Metadata {
  std::string network = "tcp";
  std::string host;  // the requested name, lower case; empty when an address was requested
  std::optional<asio::ip::address> dst_ip;
  std::uint16_t dst_port = 0;
  asio::ip::address src_ip;
  std::uint16_t src_port = 0;
  std::uint16_t in_port = 0;
  bool resolve_failed = false;  // the name was looked up and did not resolve
};

struct MatchResult {
  bool need_ip = false;  // an address rule needs the name resolved first; match again after
  std::string target;
  std::string rule;      // the kernel's name of the rule kind ("DomainSuffix", "Match", ...)
  std::string payload;
};

// Walks the rules (or the mode) for one connection. A connection matching no rule goes direct.
MatchResult match_rules(const Config& config, const Metadata& md);

// The bytes of an address in the form the CIDR check takes.
bool address_bytes(const asio::ip::address& ip, std::array<std::uint8_t, 16>& out);

}  // namespace pelk
