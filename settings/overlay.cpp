/*
 * Rewrites a kernel configuration from the user's advanced settings. `apply_advanced_overlay`
 * validates the settings and the DoH address, parses the text, edits the document section by
 * section and dumps it; a failure returns an error before any text is produced. Rules and tunnels
 * are replaced whole, while a DNS section may be completed in place. The policy variant just
 * supplies the DoH address.
 */
#include "settings/overlay.h"

#include <algorithm>

#include "settings/constants.h"

namespace settings {

namespace json = base::json;

namespace {

// A kind other than the three named is written as a CIDR, its family told by a colon:
// `2001:db8::/32` gives `IP-CIDR6`.
std::string kernel_rule_type(const Rule& rule) {
  if (rule.kind == "domain") return "DOMAIN";
  if (rule.kind == "suffix") return "DOMAIN-SUFFIX";
  if (rule.kind == "keyword") return "DOMAIN-KEYWORD";
  return rule.value.find(':') != std::string::npos ? "IP-CIDR6" : "IP-CIDR";
}

Json text_list(auto const& items) {
  Json out = Json::array();
  for (const auto& item : items) out.push_back(std::string(item));
  return out;
}

// Absent, not an array and empty all answer false, so the caller fills in each of them alike.
bool non_empty_list(const Json& object, std::string_view key) {
  auto it = object.find(key);
  return it != object.end() && it->is_array() && !it->empty();
}

Json tunnel_entry(const Tunnel& tunnel) {
  Json network = tunnel.network == "both" ? Json::array({"tcp", "udp"}) : Json::array({tunnel.network});
  // An IPv6 target needs brackets, or its last group would run into the port: `2001:db8::53` with
  // port 53 becomes `[2001:db8::53]:53`.
  std::string host = tunnel.target.find(':') != std::string::npos ? "[" + tunnel.target + "]" : tunnel.target;
  return Json{{"network", std::move(network)},
              {"address", std::string(kLocalBindAddress) + ":" + std::to_string(tunnel.port)},
              {"target", host + ":" + std::to_string(tunnel.target_port)},
              {"proxy", rule_action_target(tunnel.action)}};
}

}  // namespace

std::string rule_action_target(std::string_view action) {
  if (action == "direct") return "DIRECT";
  if (action == "reject") return "REJECT";
  return std::string(kGroupName);
}

Json add_default_bootstrap_dns(const Json& value) {
  Json out = Json::array();
  // One element that is not a string discards the whole list, not just that element.
  if (value.is_array() && std::all_of(value.begin(), value.end(), [](const Json& v) { return v.is_string(); })) {
    out = value;
  }
  for (std::string_view resolver : kBootstrapNameservers) {
    // A resolver already listed keeps its place and is not added again.
    bool present = std::any_of(out.begin(), out.end(), [&](const Json& v) { return v == resolver; });
    if (!present) out.push_back(std::string(resolver));
  }
  return out;
}

base::Result<std::string> apply_advanced_overlay(std::string_view config, const Settings& input,
                                                 std::string_view doh_url) {
  TRY_STATUS(validate_advanced_settings(input));
  TRY_STATUS(validate_doh_url(doh_url));
  Settings s = input;
  // Changes the copy, so that the DoH branch below is taken whatever the user chose.
  if (!doh_url.empty()) s.dns_mode = "auto";

  Json doc = TRY(json::parse(config));
  if (!doc.is_object()) return base::fail(std::string(kConfigNotObjectText));

  doc["mode"] = s.route_mode;
  if (s.route_mode == "global") {
    auto groups = doc.find("proxy-groups");
    if (groups == doc.end() || !groups->is_array()) return base::fail(std::string(kProxyGroupsMissingText));
    groups->push_back(Json{{"name", std::string(kGlobalGroupName)},
                           {"type", "select"},
                           {"proxies", Json::array({std::string(kGroupName)})}});
  }

  bool ipv6 = s.ipv6 != "off";
  doc["ipv6"] = ipv6;
  doc["allow-lan"] = s.allow_lan;
  doc["bind-address"] = std::string(s.allow_lan ? kLanBindAddress : kLocalBindAddress);
  doc["skip-auth-prefixes"] = text_list(kSkipAuthPrefixes);
  // With sharing off, an `authentication` already in the configuration stays as it is.
  if (s.allow_lan) doc["authentication"] = Json::array({s.lan_username + ":" + s.lan_password});

  Json nameservers;
  if (s.dns_mode == "auto" && !doh_url.empty()) {
    nameservers = Json::array({std::string(doh_url)});
  } else if (s.dns_mode == "custom") {
    nameservers = text_list(s.dns_servers);
  } else if (s.dns_mode == "system") {
    nameservers = Json::array({"system"});
  } else {
    nameservers = text_list(kDefaultDohNameservers);
  }

  // Worked out before the section is reset. `contains` comes first because `doc["dns"]` would
  // insert a null when the key is absent.
  bool keep_dns = s.dns_mode == "auto" && doh_url.empty() && doc.contains("dns") && doc["dns"].is_object();
  if (!keep_dns) doc["dns"] = Json::object();
  Json& dns = doc["dns"];
  dns["enable"] = true;
  dns["listen"] = std::string(kDnsListen);
  dns["ipv6"] = ipv6;
  if (!dns.contains("enhanced-mode")) dns["enhanced-mode"] = std::string(kDefaultEnhancedMode);
  if (!dns.contains("default-nameserver")) dns["default-nameserver"] = text_list(kDefaultNameservers);
  // Lists brought by a kept section win; the chosen servers fill the gaps.
  if (!non_empty_list(dns, "nameserver")) dns["nameserver"] = nameservers;
  if (!non_empty_list(dns, "proxy-server-nameserver")) dns["proxy-server-nameserver"] = nameservers;
  dns["proxy-server-nameserver"] = add_default_bootstrap_dns(dns["proxy-server-nameserver"]);

  Json rules = Json::array();
  for (const auto& rule : s.rules) {
    rules.push_back(kernel_rule_type(rule) + "," + rule.value + "," + rule_action_target(rule.action));
  }
  // Goes last because the kernel takes the first rule that matches.
  rules.push_back(std::string(kMatchRule));
  doc["rules"] = std::move(rules);

  Json tunnels = Json::array();
  for (const auto& tunnel : s.tunnels) tunnels.push_back(tunnel_entry(tunnel));
  doc["tunnels"] = std::move(tunnels);

  return json::dump_pretty(doc);
}

base::Result<std::string> apply_advanced_overlay_with_policy(std::string_view config,
                                                             const Settings& settings,
                                                             PolicySource& policy) {
  // A policy error is dropped here and the user's own DNS choice stands.
  auto current = policy.current();
  std::string doh_url = current ? current->doh_url : std::string();
  return apply_advanced_overlay(config, settings, doh_url);
}

}  // namespace settings
