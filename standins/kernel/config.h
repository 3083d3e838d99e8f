#pragma once
// The kernel configuration: read from JSON or YAML, checked as a whole, and kept both as the
// checked model the kernel runs and as the raw document the controller reports from.
#include <nlohmann/json.hpp>

#include <array>
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/result.h"

namespace pelk {

using nlohmann::json;

// An IPv4 or IPv6 network; IPv4 addresses are kept in their 4-byte form.
struct Cidr {
  bool v6 = false;
  std::array<std::uint8_t, 16> bytes{};
  int prefix = 0;

  static std::optional<Cidr> parse(std::string_view text);
  bool contains(bool addr_v6, const std::array<std::uint8_t, 16>& addr) const;
};

// A domain entry of a rule set: "+.a.com" (a.com and below), ".a.com" (below only),
// "*.a.com" (one level below), "a.com" (exactly).
struct DomainEntry {
  enum class Kind { exact, suffix_and_self, below, one_level } kind = Kind::exact;
  std::string domain;
};

struct Rule {
  std::string type;     // upper case kind: DOMAIN, IP-CIDR, AND, MATCH, ...
  std::string payload;  // the value as written (lower-cased for domain kinds)
  std::string target;   // empty for the parts of a logical rule
  bool no_resolve = false;
  std::vector<Rule> parts;                   // AND / OR / NOT
  std::optional<Cidr> cidr;                  // IP-CIDR, IP-CIDR6, SRC-IP-CIDR
  std::vector<std::pair<int, int>> ports;    // DST-PORT, SRC-PORT ranges
  std::string text;                          // the rule line as given
};

struct RuleSet {
  std::string name;
  std::string behavior;  // domain, ipcidr, classical
  std::vector<DomainEntry> domains;
  std::vector<Cidr> cidrs;
  std::vector<Rule> rules;
};

struct ProxyDef {
  std::string name;
  std::string type;  // as written: http, socks5, vmess, ...
  std::string server;
  std::uint16_t port = 0;
  std::string username;
  std::string password;
  bool tls = false;
};

struct GroupDef {
  std::string name;
  std::string type;  // select, url-test, fallback, load-balance, relay
  std::vector<std::string> members;
  std::string url;
  int interval_s = 0;
  int tolerance_ms = 0;
  int timeout_ms = 5000;
};

struct Credential {
  std::string user;
  std::string pass;
};

// A mixed/http/socks listener: the configured ports and the `listeners` entries share it.
struct InboundDef {
  std::string name;
  std::string type;  // mixed, http, socks
  std::string host;  // address to bind
  std::uint16_t port = 0;
  std::string proxy;  // empty: route by the rules
};

struct TunnelDef {
  bool tcp = false;
  bool udp = false;
  std::string listen_host;
  std::uint16_t listen_port = 0;
  std::string target_host;
  std::uint16_t target_port = 0;
  std::string proxy;
};

struct Config {
  json raw;  // the document as read (object)

  std::uint16_t mixed_port = 0;
  std::uint16_t http_port = 0;
  std::uint16_t socks_port = 0;
  bool allow_lan = false;
  std::string bind_address = "*";
  std::vector<Credential> authentication;
  std::vector<Cidr> skip_auth_prefixes;
  std::string mode = "rule";
  std::string log_level = "info";
  bool ipv6 = true;
  bool unified_delay = false;
  std::string external_controller;
  std::string secret;

  std::vector<ProxyDef> proxies;
  std::vector<GroupDef> groups;
  std::vector<Rule> rules;
  std::map<std::string, RuleSet> rule_sets;
  std::vector<InboundDef> listeners;
  std::vector<TunnelDef> tunnels;
  json tun = json::object();
  json dns = json::object();

  const ProxyDef* find_proxy(std::string_view name) const;
  const GroupDef* find_group(std::string_view name) const;
  // The address the listeners bind: loopback unless LAN access is allowed.
  std::string inbound_host() const;
};

// Turns a YAML or JSON document into JSON; YAML scalars take the types YAML 1.2 gives them.
base::Result<json> parse_document(std::string_view text);

// Reads and checks a configuration; the error text names the offending entry.
base::Result<Config> parse_config(std::string_view text);

// Builds the checked model from a document already parsed; `base_dir` resolves rule-provider paths.
base::Result<Config> build_config(json document, const std::string& base_dir = {});

// Splits "host:port" (IPv6 hosts in brackets); an empty host means all addresses.
bool split_host_port(std::string_view text, std::string& host, std::uint16_t& port);

// Whether the proxy type is one the configuration accepts.
bool known_proxy_type(std::string_view type);

// ASCII lower case: option values, header names and host names compare without regard to case.
std::string lower(std::string s);

}  // namespace pelk
