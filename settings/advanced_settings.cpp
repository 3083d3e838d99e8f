#include "settings/advanced_settings.h"

#include <algorithm>
#include <array>
#include <set>

#include "base/text.h"
#include "base/url.h"
#include "platform/addresses.h"
#include "settings/constants.h"

namespace settings {

namespace json = base::json;

namespace {

const std::vector<std::string_view> kSettingsFields = {
    "routeMode", "stack",     "mtu",         "ipv6",        "dnsMode", "dnsServers",
    "rules",     "allowLan",  "lanUsername", "lanPassword", "tunnels"};
const std::vector<std::string_view> kRuleFields = {"kind", "value", "action"};
const std::vector<std::string_view> kTunnelFields = {"network", "port", "target", "targetPort", "action"};

// A present key must hold a value of its type: null is refused like any other wrong type.
template <class T>
base::Status read_into(const json::RecordReader& record, std::string_view field, T& out) {
  TRY_STATUS(record.status());
  const Json* v = record.find(field);
  if (v == nullptr) return {};
  out = TRY(json::read<T>(*v));
  return {};
}

base::Result<Rule> read_rule(const Json& value) {
  if (!value.is_object()) return base::fail(json::invalid_type(value, "struct Rule"));
  json::RecordReader record(value, "struct Rule", kRuleFields, json::RecordOptions().deny_unknown());
  Rule rule;
  rule.kind = TRY(record.required<std::string>("kind"));
  rule.value = TRY(record.required<std::string>("value"));
  rule.action = TRY(record.required<std::string>("action"));
  return rule;
}

base::Result<Tunnel> read_tunnel(const Json& value) {
  if (!value.is_object()) return base::fail(json::invalid_type(value, "struct Tunnel"));
  json::RecordReader record(value, "struct Tunnel", kTunnelFields, json::RecordOptions().deny_unknown());
  Tunnel tunnel;
  tunnel.network = TRY(record.required<std::string>("network"));
  tunnel.port = TRY(record.required<std::uint16_t>("port"));
  tunnel.target = TRY(record.required<std::string>("target"));
  tunnel.target_port = TRY(record.required<std::uint16_t>("targetPort"));
  tunnel.action = TRY(record.required<std::string>("action"));
  return tunnel;
}

bool one_of(std::string_view value, std::initializer_list<std::string_view> allowed) {
  return std::find(allowed.begin(), allowed.end(), value) != allowed.end();
}

bool has_line_break(std::string_view s) { return s.find_first_of("\r\n") != std::string_view::npos; }

// The prefix length of a CIDR block: decimal 0-255, an optional leading "+" and nothing else.
std::optional<unsigned> parse_prefix(std::string_view text) {
  if (!text.empty() && text.front() == '+') text.remove_prefix(1);
  if (!base::text::is_ascii_digits(text)) return std::nullopt;
  unsigned value = 0;
  for (char c : text) {
    value = value * 10 + static_cast<unsigned>(c - '0');
    if (value > 255) return std::nullopt;
  }
  return value;
}

bool is_ipv4(std::string_view text) { return platform::parse_ipv4(text).has_value(); }

bool is_ipv6(std::string_view text) { return platform::parse_ipv6(text).has_value(); }

// The canonical text of an address known to be valid: IPv6 compressed, IPv4 dotted.
std::string canonical_ip(std::string_view text) {
  std::string s(text);
  if (is_ipv4(s)) return s;
  const auto bytes = platform::parse_ipv6(s);
  if (!bytes) return s;
  std::string out = platform::format_ipv6(*bytes);
  return out.empty() ? s : out;
}

base::Status check_rule(const Rule& rule) {
  if (!one_of(rule.action, {"proxy", "direct", "reject"})) return base::fail(std::string(kRuleActionInvalidText));
  if (rule.kind == "cidr") {
    auto slash = rule.value.find('/');
    if (slash == std::string::npos) return base::fail(std::string(kCidrFormatText));
    std::string_view address = std::string_view(rule.value).substr(0, slash);
    std::string_view prefix_text = std::string_view(rule.value).substr(slash + 1);
    bool v4 = is_ipv4(address);
    if (!v4 && !is_ipv6(address)) return base::fail(std::string(kIpAddressInvalidText));
    auto prefix = parse_prefix(prefix_text);
    if (!prefix || *prefix > (v4 ? 32u : 128u)) return base::fail(std::string(kCidrPrefixInvalidText));
    return {};
  }
  if (rule.kind == "keyword") {
    if (rule.value.empty() || rule.value.size() > kMaxKeywordBytes ||
        rule.value.find_first_of(",\r\n") != std::string::npos) {
      return base::fail(std::string(kKeywordInvalidText));
    }
    return {};
  }
  if (rule.kind == "domain" || rule.kind == "suffix") {
    if (!validate_domain_name(rule.value)) return base::fail(std::string(kRuleDomainInvalidText));
    return {};
  }
  return base::fail(std::string(kRuleKindInvalidText));
}

bool tunnel_ok(const Tunnel& tunnel, std::set<std::uint16_t>& seen_ports) {
  if (!one_of(tunnel.network, {"tcp", "udp", "both"})) return false;
  if (tunnel.port < kMinTunnelPort) return false;
  if (std::find(kReservedTunnelPorts.begin(), kReservedTunnelPorts.end(), tunnel.port) !=
      kReservedTunnelPorts.end()) {
    return false;
  }
  if (tunnel.target_port == 0) return false;
  if (!validate_host_name(tunnel.target)) return false;
  if (!one_of(tunnel.action, {"proxy", "direct"})) return false;
  return seen_ports.insert(tunnel.port).second;
}

}  // namespace

base::Result<Settings> read_settings(const Json& value) {
  if (!value.is_object()) return base::fail(json::invalid_type(value, "struct Settings"));
  json::RecordReader record(value, "struct Settings", kSettingsFields, json::RecordOptions().deny_unknown());
  Settings s;
  TRY_STATUS(read_into(record, "routeMode", s.route_mode));
  TRY_STATUS(read_into(record, "stack", s.stack));
  TRY_STATUS(read_into(record, "mtu", s.mtu));
  TRY_STATUS(read_into(record, "ipv6", s.ipv6));
  TRY_STATUS(read_into(record, "dnsMode", s.dns_mode));
  TRY_STATUS(read_into(record, "dnsServers", s.dns_servers));
  if (const Json* rules = record.find("rules")) s.rules = TRY(json::read_array(*rules, read_rule));
  TRY_STATUS(read_into(record, "allowLan", s.allow_lan));
  TRY_STATUS(read_into(record, "lanUsername", s.lan_username));
  TRY_STATUS(read_into(record, "lanPassword", s.lan_password));
  if (const Json* tunnels = record.find("tunnels")) s.tunnels = TRY(json::read_array(*tunnels, read_tunnel));
  return s;
}

OrderedJson settings_record(const Settings& s) {
  OrderedJson out = OrderedJson::object();
  out["routeMode"] = s.route_mode;
  out["stack"] = s.stack;
  out["mtu"] = s.mtu;
  out["ipv6"] = s.ipv6;
  out["dnsMode"] = s.dns_mode;
  out["dnsServers"] = s.dns_servers;
  OrderedJson rules = OrderedJson::array();
  for (const auto& r : s.rules) {
    OrderedJson rule = OrderedJson::object();
    rule["kind"] = r.kind;
    rule["value"] = r.value;
    rule["action"] = r.action;
    rules.push_back(std::move(rule));
  }
  out["rules"] = std::move(rules);
  out["allowLan"] = s.allow_lan;
  out["lanUsername"] = s.lan_username;
  out["lanPassword"] = s.lan_password;
  OrderedJson tunnels = OrderedJson::array();
  for (const auto& t : s.tunnels) {
    OrderedJson tunnel = OrderedJson::object();
    tunnel["network"] = t.network;
    tunnel["port"] = t.port;
    tunnel["target"] = t.target;
    tunnel["targetPort"] = t.target_port;
    tunnel["action"] = t.action;
    tunnels.push_back(std::move(tunnel));
  }
  out["tunnels"] = std::move(tunnels);
  return out;
}

std::string write_advanced_settings_json(const Settings& settings) { return json::dump(settings_record(settings)); }

std::string write_advanced_settings_file(const Settings& settings) {
  return json::dump_pretty(settings_record(settings));
}

Json advanced_settings_value(const Settings& settings) {
  return Json::parse(json::dump(settings_record(settings)));
}

base::Status validate_advanced_settings(const Settings& s) {
  if (!one_of(s.route_mode, {"rule", "global", "direct"})) return base::fail(std::string(kRouteModeInvalidText));
  if (!one_of(s.stack, {"mips", "system", "gvisor", "mixed"})) return base::fail(std::string(kStackInvalidText));
  if (s.mtu < kMinMtu || s.mtu > kMaxMtu) return base::fail(std::string(kMtuInvalidText));
  if (!one_of(s.ipv6, {"auto", "on", "off"})) return base::fail(std::string(kIpv6OrDnsModeInvalidText));
  if (!one_of(s.dns_mode, {"auto", "system", "custom"})) return base::fail(std::string(kIpv6OrDnsModeInvalidText));
  if (s.dns_servers.size() > kMaxDnsServers ||
      std::any_of(s.dns_servers.begin(), s.dns_servers.end(),
                  [](const std::string& d) { return d.size() > kMaxDnsServerBytes; })) {
    return base::fail(std::string(kTooManyDnsServersText));
  }
  if (s.dns_mode == "custom" && s.dns_servers.empty()) return base::fail(std::string(kDnsServerRequiredText));
  for (const auto& server : s.dns_servers) TRY(validate_dns_server(server));
  if (s.rules.size() > kMaxRules || s.tunnels.size() > kMaxTunnels) {
    return base::fail(std::string(kTooManyRulesText));
  }
  for (const auto& rule : s.rules) TRY_STATUS(check_rule(rule));
  if (s.lan_username.size() > kMaxLanUsernameBytes || s.lan_password.size() > kMaxLanPasswordBytes ||
      s.lan_username.find(':') != std::string::npos || has_line_break(s.lan_username) ||
      has_line_break(s.lan_password)) {
    return base::fail(std::string(kLanCredentialsInvalidText));
  }
  if (s.allow_lan &&
      (base::text::trim(s.lan_username).empty() || s.lan_password.size() < kMinLanPasswordBytes)) {
    return base::fail(std::string(kLanCredentialsRequiredText));
  }
  std::set<std::uint16_t> seen_ports;
  for (const auto& tunnel : s.tunnels) {
    if (!tunnel_ok(tunnel, seen_ports)) return base::fail(std::string(kTunnelInvalidText));
  }
  return {};
}

Json dns_server_value(const DnsServer& server) {
  Json out = {{"type", server.type}, {"server", server.server}, {"server_port", server.server_port}};
  if (server.type == "https") out["path"] = server.path;
  return out;
}

base::Result<DnsServer> validate_dns_server(std::string_view text) {
  if (is_ip_address(text)) return DnsServer{"udp", canonical_ip(text), kPlainDnsPort, ""};
  auto url = base::Url::parse(text);
  if (!url) return base::fail(std::string(kDnsServerFormText));
  if (!url->is_https() || url->has_credentials() || url->has_query() || url->has_fragment() ||
      !url->has_host()) {
    return base::fail(std::string(kDnsServerUrlText));
  }
  std::string host = url->host_unbracketed();
  if (!validate_host_name(host)) return base::fail(std::string(kDnsHostInvalidText));
  std::string path = url->path().empty() ? std::string(kDefaultDohPath) : url->path();
  return DnsServer{"https", host, url->port().value_or(kHttpsPort), path};
}

base::Status validate_doh_url(std::string_view text) {
  if (text.empty()) return {};
  if (text.size() > kMaxDohUrlBytes || base::text::trim(text).size() != text.size()) {
    return base::fail(std::string(kDohInvalidText));
  }
  auto server = TRY(validate_dns_server(text));
  if (server.type != "https" || server.server_port == 0) return base::fail(std::string(kDohNotHttpsText));
  return {};
}

bool is_ip_address(std::string_view text) { return is_ipv4(text) || is_ipv6(text); }

bool validate_host_name(std::string_view text) { return is_ip_address(text) || validate_domain_name(text); }

bool validate_domain_name(std::string_view text) {
  if (text.empty() || text.size() > kMaxDomainBytes) return false;
  std::size_t start = 0;
  while (true) {
    std::size_t dot = text.find('.', start);
    std::string_view label = text.substr(start, dot == std::string_view::npos ? std::string_view::npos : dot - start);
    if (label.empty() || label.size() > kMaxDomainLabelBytes) return false;
    if (label.front() == '-' || label.back() == '-') return false;
    for (char c : label) {
      if (!base::text::is_ascii_alphanumeric(c) && c != '-') return false;
    }
    if (dot == std::string_view::npos) return true;
    start = dot + 1;
  }
}

}  // namespace settings
