#include "lines/airport_rules.h"

#include <algorithm>
#include <set>

#include <fmt/format.h>

#include "storage/atomic_file.h"
#include "base/text.h"
#include "base/url.h"
#include "lines/constants.h"
#include "lines/local_rules.h"
#include "lines/plain_file.h"
#include "lines/rules_constants.h"
#include "lines/subscriptions.h"
#include "platform/paths.h"
#include "settings/overlay.h"
#include "transport/https_client.h"

namespace lines {

namespace json = base::json;
namespace fs = std::filesystem;

namespace {

constexpr std::array<std::string_view, 7> kSupportedKinds = {"DOMAIN",  "DOMAIN-SUFFIX", "DOMAIN-KEYWORD", "IP-CIDR",
                                                             "IP-CIDR6", "GEOIP",         "MATCH"};

base::Error numbered(std::string_view format, std::size_t line) {
  return base::Error{fmt::format(fmt::runtime(format), line)};
}

bool supported_kind(std::string_view kind) {
  return std::find(kSupportedKinds.begin(), kSupportedKinds.end(), kind) != kSupportedKinds.end();
}

// How an unsupported kind is named to the user: as written when it looks like a rule kind.
std::string kind_label(std::string_view kind) {
  const bool plain = std::all_of(kind.begin(), kind.end(), [](char c) { return (c >= 'A' && c <= 'Z') || c == '-'; });
  return plain && kind.size() <= kMaxRuleKindBytes ? std::string(kind) : std::string(kExtendedKindText);
}

std::vector<std::string> split_fields(std::string_view rule) {
  std::vector<std::string> fields;
  while (true) {
    const auto comma = rule.find(',');
    fields.emplace_back(base::text::trim(rule.substr(0, comma)));
    if (comma == std::string_view::npos) break;
    rule.remove_prefix(comma + 1);
  }
  return fields;
}

base::Status check_kinds(const std::vector<std::string>& rules) {
  std::set<std::string> unsupported;
  for (std::string_view rule : rules) {
    std::string_view kind = base::text::trim(rule.substr(0, rule.find(',')));
    if (!supported_kind(kind)) unsupported.insert(kind_label(kind));
  }
  if (unsupported.empty()) return {};
  std::string listed;
  for (const auto& kind : unsupported) {
    if (!listed.empty()) listed += "、";
    listed += kind;
  }
  return base::fail(fmt::format(fmt::runtime(kUnsupportedKindsText), listed));
}

// The port written after the host, if any ("" for none). Brackets enclose an IPv6 host.
std::string_view port_text(std::string_view value) {
  if (value.starts_with('[')) {
    const auto close = value.find(']');
    if (close == std::string_view::npos || close + 1 >= value.size() || value[close + 1] != ':') return {};
    return value.substr(close + 2);
  }
  const auto colon = value.rfind(':');
  return colon == std::string_view::npos ? std::string_view() : value.substr(colon + 1);
}

struct DomainRule {
  settings::Rule rule;
  std::optional<std::uint16_t> port;
};

base::Result<DomainRule> read_domain_rule(std::string_view kind, std::string_view value, std::size_t line) {
  if (value.find_first_of("/?#@*") != std::string_view::npos) return std::unexpected(numbered(kDomainRuleInvalidText, line));
  auto url = base::Url::parse("https://" + std::string(value));
  // A value is a host and maybe a port: anything the URL reads as a path ("a\b") is no host.
  if (!url || !url->path_is_root()) return std::unexpected(numbered(kDomainRuleInvalidText, line));
  if (!url->has_host()) return base::fail(std::string(kDomainRuleNoHostText));

  DomainRule out;
  out.rule.kind = kind == "DOMAIN" ? "domain" : "suffix";
  out.rule.value = url->host_unbracketed();
  const std::string_view written_port = port_text(value);
  if (written_port.empty()) return out;

  // The URL accepted the digits; its default port (443) reads as none there, so take them here.
  unsigned port = 0;
  for (char c : written_port) port = std::min(port * 10 + static_cast<unsigned>(c - '0'), 65536u);
  if (kind != "DOMAIN" || port == 0 || port > 65535) return base::fail(std::string(kPortOnlyDomainText));
  out.port = static_cast<std::uint16_t>(port);
  const auto host_kind = url->host_kind();
  if (host_kind == base::Url::HostKind::kIpv4 || host_kind == base::Url::HostKind::kIpv6) {
    out.rule.kind = "cidr";
    out.rule.value = fmt::format("{}/{}", out.rule.value, host_kind == base::Url::HostKind::kIpv4 ? 32 : 128);
  }
  return out;
}

bool is_geoip_code(std::string_view code) {
  return code == kLanCode ||
         (code.size() == 2 && std::all_of(code.begin(), code.end(), [](char c) { return c >= 'A' && c <= 'Z'; }));
}

std::string target_of(std::string_view action) { return settings::rule_action_target(action); }

fs::path cache_file(const fs::path& dir, std::string_view code) { return dir / (std::string(code) + ".json"); }

std::string write_geoip_cache(const GeoipData& data) {
  OrderedJson out;
  out["cidrs"] = data.cidrs;
  out["updatedAt"] = data.updated_at;
  return json::dump(out);
}

// The cached list when it is whole, valid and no older than seven days (and not from the future).
std::optional<GeoipData> read_geoip_cache(const fs::path& file, std::uint64_t now) {
  auto text = storage::read_file_nofollow(file, kGeoipCacheMaxBytes);
  if (!text) return std::nullopt;
  auto value = json::parse(*text);
  if (!value) return std::nullopt;
  auto data = read_geoip_entry(*value);
  if (!data || !validate_geoip_data(data->cidrs)) return std::nullopt;
  if (data->updated_at > now || now - data->updated_at > kGeoipCacheLifetimeSeconds) return std::nullopt;
  return std::move(*data);
}

base::Result<GeoipData> download_geoip(const RulesEnv& env, std::string_view code, std::uint64_t now) {
  if (!env.account_client) return base::fail(std::string(kGeoipDownloadFailedText));
  const op::AccountClient client = TRY(env.account_client());
  transport::HttpRequest request;
  request.url = geoip_list_url(env.geoip_base, base::text::ascii_lower(code));
  request.timeout = std::chrono::duration_cast<std::chrono::milliseconds>(kGeoipDownloadTimeout);
  transport::HttpResult answer = client.direct->send(request, kCidrTextMaxBytes);
  // As with the operator's own GET requests, the user's upstream proxy gets one try when the
  // direct connection failed.
  if (!answer && answer.error().kind == transport::HttpFailureKind::kBeforeStatus && client.proxied) {
    answer = client.proxied->send(request, kCidrTextMaxBytes);
  }
  if (!answer) {
    switch (answer.error().kind) {
      case transport::HttpFailureKind::kBeforeStatus:
        return base::fail(std::string(kGeoipDownloadFailedText));
      case transport::HttpFailureKind::kWhileReading:
        return base::fail(std::string(kGeoipReadInterruptedText));
      case transport::HttpFailureKind::kOverCap:
        return base::fail(std::string(kGeoipTooLargeText));
    }
  }
  if (answer->status < 200 || answer->status > 299) {
    return base::fail(fmt::format(fmt::runtime(kGeoipUnavailableText), code));
  }
  if (!base::text::is_valid_utf8(answer->body)) return base::fail(std::string(kGeoipEncodingText));
  return parse_geoip_list(answer->body, now);
}

}  // namespace

base::Result<ParsedAirportRules> parse_airport_rules(const AirportRules& input) {
  if (input.error) {
    const std::string& error = *input.error;
    if (error == kKernelCheckRefusedText || (error.starts_with("GEOIP") && error.size() < kMaxStoredGeoipErrorBytes)) {
      return base::fail(error);
    }
    return base::fail(std::string(kStoredRulesInvalidText));
  }
  if (input.rules.empty()) return base::fail(std::string(kNoRulesText));
  if (input.rules.size() > kMaxAirportRules || input.targets.size() > kMaxAirportTargets) {
    return base::fail(std::string(kTooManyRulesText));
  }
  TRY_STATUS(check_kinds(input.rules));

  auto resolve = [&](std::string_view target, std::size_t line) -> base::Result<std::string> {
    if (target == "DIRECT") return std::string("direct");
    if (target == "REJECT") return std::string("reject");
    if (std::find(input.targets.begin(), input.targets.end(), target) != input.targets.end()) return std::string("proxy");
    return std::unexpected(numbered(kUnknownTargetText, line));
  };

  ParsedAirportRules parsed;
  bool matched = false;
  for (std::size_t i = 0; i < input.rules.size(); ++i) {
    const std::size_t line = i + 1;
    const std::string& text = input.rules[i];
    if (text.size() > kMaxRuleLineBytes) return std::unexpected(numbered(kRuleTooLongText, line));
    const std::vector<std::string> fields = split_fields(text);
    const std::string& kind = fields[0];

    if (kind == "MATCH") {
      if (fields.size() != 2 || i + 1 != input.rules.size()) return base::fail(std::string(kMatchNotLastText));
      parsed.final_action = TRY(resolve(fields[1], line));
      matched = true;
      break;
    }
    if (fields.size() != 3 && fields.size() != 4) return std::unexpected(numbered(kRuleFieldsText, line));
    settings::Rule rule;
    rule.action = TRY(resolve(fields[2], line));
    const std::size_t position = parsed.rules.size();

    bool geoip = false;
    if (kind == "DOMAIN" || kind == "DOMAIN-SUFFIX") {
      DomainRule domain = TRY(read_domain_rule(kind, fields[1], line));
      rule.kind = std::move(domain.rule.kind);
      rule.value = std::move(domain.rule.value);
      if (domain.port) parsed.ports.push_back(PortEntry{position, *domain.port});
    } else if (kind == "DOMAIN-KEYWORD") {
      rule.kind = "keyword";
      rule.value = fields[1];
    } else if (kind == "IP-CIDR" || kind == "IP-CIDR6") {
      rule.kind = "cidr";
      rule.value = fields[1];
    } else {  // GEOIP, the only kind left after the kind check
      geoip = true;
    }

    bool no_resolve = false;
    if (fields.size() == 4) {
      if ((rule.kind != "cidr" && !geoip) || fields[3] != "no-resolve") {
        return std::unexpected(numbered(kRuleOptionText, line));
      }
      no_resolve = true;
      parsed.no_resolve_positions.push_back(position);
    }

    if (geoip) {
      std::string code = base::text::ascii_upper(fields[1]);
      if (!is_geoip_code(code)) return base::fail(std::string(kGeoipCodeText));
      parsed.geoip.push_back(GeoipEntry{std::move(code), position, no_resolve});
      // The placeholder keeps the rule's place until the configuration replaces it by the rule set.
      rule.kind = "cidr";
      rule.value = std::string(kGeoipPlaceholderCidr);
    }
    parsed.rules.push_back(std::move(rule));
  }
  if (!matched) return base::fail(std::string(kNoMatchText));

  settings::Settings probe;
  probe.rules = parsed.rules;
  TRY_STATUS(settings::validate_advanced_settings(probe));
  return parsed;
}

base::Result<ParsedAirportRules> check_airport_rules(const AirportRules& rules) {
  ParsedAirportRules parsed = TRY(parse_airport_rules(rules));
  for (const auto& entry : parsed.geoip) {
    auto data = rules.geoip.find(entry.code);
    if (data == rules.geoip.end()) return base::fail(std::string(kGeoipMissingText));
    TRY_STATUS(validate_geoip_data(data->second.cidrs));
  }
  return parsed;
}

std::string geoip_list_url(std::string_view base, std::string_view code) {
  // The base address may be configured with or without its closing slash.
  while (base.ends_with('/')) base.remove_suffix(1);
  return fmt::format("{}/{}.list", base, code);
}

base::Status update_geoip_data(const RulesEnv& env, AirportRules& rules) {
  const ParsedAirportRules parsed = TRY(parse_airport_rules(rules));
  std::set<std::string> codes;
  for (const auto& entry : parsed.geoip) codes.insert(entry.code);
  if (codes.size() > kMaxGeoipCodes) return base::fail(std::string(kTooManyCodesText));

  auto data_dir = env.paths.data_dir();
  if (!data_dir) return base::fail(std::string(kGeoipPathText));
  const fs::path cache_dir = *data_dir / kGeoipFolder;

  for (const auto& code : codes) {
    const std::uint64_t now = unix_time_seconds(env.clock);
    GeoipData data;
    if (code == kLanCode) {
      std::string text;
      for (std::string_view range : kLanRanges) text.append(range).push_back('\n');
      data = TRY(parse_geoip_list(text, now));
    } else {
      if (!storage::create_private_dirs(cache_dir)) return base::fail(std::string(kGeoipDirText));
      const fs::path file = cache_file(cache_dir, code);
      if (auto cached = read_geoip_cache(file, now)) {
        data = std::move(*cached);
      } else {
        data = TRY(download_geoip(env, code, now));
        TRY_STATUS(write_plain_file(file, write_geoip_cache(data), kGeoipCacheSaveText));
      }
    }
    rules.geoip.insert_or_assign(code, std::move(data));
  }
  return {};
}

Json build_rule_providers(const std::vector<GeoipEntry>& entries, const AirportRules& rules) {
  Json providers = Json::object();  // members ordered by name
  for (const auto& entry : entries) {
    Json payload = Json::array();
    if (auto data = rules.geoip.find(entry.code); data != rules.geoip.end()) {
      for (const auto& cidr : data->second.cidrs) payload.push_back(cidr);
    }
    providers[std::string(kGeoipProviderPrefix) + entry.code] =
        Json{{"type", "inline"}, {"behavior", "ipcidr"}, {"payload", std::move(payload)}};
  }
  return providers;
}

base::Result<std::string> build_airport_rule_config(std::string_view config, const settings::Settings& settings,
                                                    const AirportRules& rules, const PolicySlot& policy) {
  const ParsedAirportRules parsed = TRY(check_airport_rules(rules));

  // The operator's rules replace the user's own: the two are never mixed.
  settings::Settings effective = settings;
  effective.rules = parsed.rules;
  SlotPolicySource source(policy);
  const std::string overlaid = TRY(settings::apply_advanced_overlay_with_policy(config, effective, source));

  auto parsed_doc = json::parse(overlaid);
  if (!parsed_doc) return base::fail(std::string(kRuleConfigText));
  Json doc = std::move(*parsed_doc);

  if (settings.route_mode == "rule") {
    auto found = doc.find("rules");
    if (found == doc.end() || !found->is_array()) return base::fail(std::string(kRulesMissingText));
    Json& lines = *found;
    // The overlay wrote the parsed rules first, in order, so their positions index `lines`.
    auto line_at = [&lines](std::size_t position) -> Json* {
      return position < lines.size() ? &lines[position] : nullptr;
    };
    for (std::size_t position : parsed.no_resolve_positions) {
      Json* line = line_at(position);
      if (line && line->is_string()) *line = line->get<std::string>() + ",no-resolve";
    }
    for (const auto& entry : parsed.geoip) {
      if (Json* line = line_at(entry.position)) {
        const std::string action = parsed.rules[entry.position].action;
        *line = fmt::format("RULE-SET,{}{},{}{}", kGeoipProviderPrefix, entry.code, target_of(action),
                            entry.no_resolve ? ",no-resolve" : "");
      }
    }
    if (lines.empty()) return base::fail(std::string(kNoFinalRuleText));
    lines.back() = fmt::format("MATCH,{}", target_of(parsed.final_action));
    for (const auto& entry : parsed.ports) {
      Json* line = line_at(entry.position);
      if (!line || !line->is_string()) return base::fail(std::string(kPortRuleInvalidText));
      const std::vector<std::string> parts = split_fields(line->get<std::string>());
      if (parts.size() < 3) return base::fail(std::string(kPortRuleInvalidText));
      *line = fmt::format("AND,(({},{}),(DST-PORT,{})),{}", parts[0], parts[1], entry.port, parts[2]);
    }
    if (!parsed.geoip.empty()) doc["rule-providers"] = build_rule_providers(parsed.geoip, rules);
  }

  std::string text = json::dump(doc);
  if (text.size() > kConfigMaxBytes) return base::fail(std::string(kGeoipConfigTooLargeText));
  return text;
}

}  // namespace lines
