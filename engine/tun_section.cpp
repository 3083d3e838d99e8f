#include "engine/tun_section.h"

#include <algorithm>

#include "base/json.h"

namespace engine {
namespace {

using base::json::Json;

std::string_view trim(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) s.remove_suffix(1);
  return s;
}

// The last comma-separated field, or the one before it when the last is an option.
std::string_view rule_target(std::string_view rule) {
  auto last_comma = rule.rfind(',');
  std::string_view last = trim(last_comma == std::string_view::npos ? rule : rule.substr(last_comma + 1));
  if ((last == "no-resolve" || last == "src") && last_comma != std::string_view::npos) {
    std::string_view head = rule.substr(0, last_comma);
    auto before = head.rfind(',');
    return trim(before == std::string_view::npos ? head : head.substr(before + 1));
  }
  return last;
}

// Whether the rule keeps traffic local or drops it, so QUIC refusal may come after it.
bool stays_ahead_of_quic_rule(const Json& rule) {
  if (!rule.is_string()) return false;
  std::string_view target = rule_target(rule.get_ref<const std::string&>());
  return target == "DIRECT" || target.starts_with("REJECT");
}

Json& member_object(Json& root, const char* key) {
  Json& member = root[key];
  if (!member.is_object()) member = Json::object();
  return member;
}

}  // namespace

base::Result<std::string> apply_tun_section(std::string_view config, const TunOptions& options) {
  Json doc = TRY(base::json::parse(config));
  if (!doc.is_object()) return base::fail("kernel configuration is not a JSON object");
  doc["tun"] = Json{{"enable", true},
                    {"stack", options.stack},
                    {"auto-route", true},
                    {"strict-route", false},
                    {"auto-detect-interface", true},
                    {"dns-hijack", Json::array({"any:53", "tcp://any:53"})},
                    {"mtu", options.mtu}};
  Json& dns = member_object(doc, "dns");
  dns["enable"] = true;
  dns["enhanced-mode"] = "fake-ip";
  dns["fake-ip-range"] = kFakeIpRange;
  member_object(doc, "profile")["store-fake-ip"] = true;
  if (auto rules = doc.find("rules"); rules != doc.end() && rules->is_array()) {
    bool present = std::any_of(rules->begin(), rules->end(),
                               [](const Json& rule) { return rule.is_string() && rule == kQuicRejectRule; });
    if (!present) {
      auto at = std::find_if_not(rules->begin(), rules->end(), stays_ahead_of_quic_rule);
      rules->insert(at, Json(kQuicRejectRule));
    }
  }
  if (options.ipv6 != "off") dns["fake-ip-range6"] = kFakeIpRange6;
  return base::json::dump_pretty(doc);
}

base::Result<std::string> set_config_tun(std::string_view config, const TunOptions& options, bool enable) {
  Json doc = TRY(base::json::parse(config));
  std::string with_section = TRY(apply_tun_section(base::json::dump(doc), options));
  Json result = TRY(base::json::parse(with_section));
  result["tun"]["enable"] = enable;
  return base::json::dump(result);
}

base::Result<bool> config_tun_enabled(std::string_view config) {
  Json doc = TRY(base::json::parse(config));
  if (!doc.is_object()) return false;
  auto tun = doc.find("tun");
  if (tun == doc.end() || !tun->is_object()) return false;
  auto enable = tun->find("enable");
  return enable != tun->end() && enable->is_boolean() && enable->get<bool>();
}

}  // namespace engine
