#pragma once
// The advanced settings document (`Settings`): its record, defaults, JSON forms and the ordered
// checks every path applies before it uses or stores a document. All functions are pure.
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "base/json.h"
#include "base/result.h"

namespace settings {

using base::json::Json;
using base::json::OrderedJson;

// One user routing rule.
struct Rule {
  std::string kind;    // "domain", "suffix", "keyword" or "cidr"
  std::string value;
  std::string action;  // "proxy", "direct" or "reject"
  bool operator==(const Rule&) const = default;
};

// One local port forward; the local end always listens on 127.0.0.1.
struct Tunnel {
  std::string network;  // "tcp", "udp" or "both"
  std::uint16_t port = 0;
  std::string target;   // an IP address or a DNS name
  std::uint16_t target_port = 0;
  std::string action;   // "proxy" or "direct"
  bool operator==(const Tunnel&) const = default;
};

struct Settings {
  std::string route_mode = "rule";
  std::string stack = "mips";
  std::uint16_t mtu = 9000;
  std::string ipv6 = "auto";
  std::string dns_mode = "auto";
  std::vector<std::string> dns_servers;
  std::vector<Rule> rules;
  bool allow_lan = false;
  std::string lan_username;
  std::string lan_password;
  std::vector<Tunnel> tunnels;
  bool operator==(const Settings&) const = default;
};

// Reads a document from its JSON form: an object whose keys are all optional (a missing key keeps
// its default); an unknown key, a value of the wrong type or an integer outside u16 is refused with
// the JSON reader's text. Rules and tunnels need all their keys.
base::Result<Settings> read_settings(const Json& value);

// The ordered JSON record: keys in declared order, `lanPassword` as it is.
OrderedJson settings_record(const Settings& settings);
// Compact text, for command answers.
std::string write_advanced_settings_json(const Settings& settings);
// Two-space indentation, one member per line, for the stored file.
std::string write_advanced_settings_file(const Settings& settings);
// The document as a value, for comparing two documents.
Json advanced_settings_value(const Settings& settings);

// The first failing check of the thirteen, in order, as its message.
base::Status validate_advanced_settings(const Settings& settings);

// A DNS server as the kernel configuration lists it.
struct DnsServer {
  std::string type;  // "udp" or "https"
  std::string server;
  std::uint16_t server_port = 0;
  std::string path;  // empty for "udp"
  bool operator==(const DnsServer&) const = default;
};
// {type, server, server_port[, path]}.
Json dns_server_value(const DnsServer& server);

base::Result<DnsServer> validate_dns_server(std::string_view text);
// Empty means that no DoH address is set and succeeds.
base::Status validate_doh_url(std::string_view text);
// An IPv4 or IPv6 address in its standard textual form, or a valid domain name.
bool validate_host_name(std::string_view text);
// 1 to 253 bytes of dot-separated labels of 1 to 63 ASCII letters, digits and inner hyphens.
bool validate_domain_name(std::string_view text);
// An IPv4 or IPv6 address in its standard textual form (no surrounding white space, no brackets).
bool is_ip_address(std::string_view text);

}  // namespace settings
