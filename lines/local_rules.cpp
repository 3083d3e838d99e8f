#include "lines/local_rules.h"

#include <unordered_set>

#include <fmt/format.h>

#include "base/json.h"
#include "base/text.h"
#include "lines/constants.h"
#include "lines/rules_constants.h"
#include "lines/rules_env.h"
#include "lines/split_list_data.h"
#include "lines/subscriptions.h"
#include "platform/addresses.h"
#include "settings/overlay.h"

namespace lines {

namespace json = base::json;

namespace {

// "+" and decimal digits in [1, max]; overlong digit runs are out of range rather than wrapped.
bool valid_prefix(std::string_view text, unsigned max) {
  if (!text.empty() && text.front() == '+') text.remove_prefix(1);
  if (text.empty() || !base::text::is_ascii_digits(text)) return false;
  unsigned value = 0;
  for (char c : text) {
    value = value * 10 + static_cast<unsigned>(c - '0');
    if (value > max) return false;
  }
  return value >= 1;
}

bool valid_cidr(std::string_view entry) {
  const auto slash = entry.find('/');
  if (slash == std::string_view::npos) return false;
  const std::string_view address = entry.substr(0, slash);
  const std::string_view prefix = entry.substr(slash + 1);
  if (platform::parse_ipv4(address)) return valid_prefix(prefix, 32);
  if (platform::parse_ipv6(address)) return valid_prefix(prefix, 128);
  return false;
}

std::vector<std::string_view> text_lines(std::string_view text) {
  std::vector<std::string_view> out;
  while (!text.empty()) {
    const auto end = text.find('\n');
    out.push_back(text.substr(0, end));
    if (end == std::string_view::npos) break;
    text.remove_prefix(end + 1);
  }
  return out;
}

// The advanced settings' check of one user rule, run as the settings check runs it.
base::Status check_domain_entry(std::string_view entry, std::string_view action) {
  std::string_view domain = entry;
  if (domain.starts_with("+.")) domain.remove_prefix(2);
  settings::Settings probe;
  probe.rules.push_back(settings::Rule{"domain", std::string(domain), std::string(action)});
  return settings::validate_advanced_settings(probe);
}

Json text_array(const std::vector<std::string>& items) {
  Json out = Json::array();
  for (const auto& item : items) out.push_back(item);
  return out;
}

Json inline_provider(std::string_view behavior, const std::vector<std::string>& payload) {
  return Json{{"type", "inline"}, {"behavior", std::string(behavior)}, {"payload", text_array(payload)}};
}

}  // namespace

base::Status validate_geoip_data(const std::vector<std::string>& cidrs) {
  if (cidrs.empty() || cidrs.size() > kCidrMaxEntries) return base::fail(std::string(kGeoipInvalidText));
  std::size_t total = 0;
  for (const auto& entry : cidrs) {
    if (entry.size() > kCidrEntryMaxBytes || !valid_cidr(entry)) return base::fail(std::string(kGeoipInvalidText));
    total += entry.size() + 1;
  }
  if (total > kCidrTextMaxBytes) return base::fail(std::string(kGeoipInvalidText));
  return {};
}

base::Result<GeoipData> parse_geoip_list(std::string_view text, std::uint64_t now) {
  if (text.size() > kCidrTextMaxBytes) return base::fail(std::string(kGeoipTooLargeText));
  GeoipData data;
  for (std::string_view line : text_lines(text)) {
    line = base::text::trim(line);
    if (line.empty() || line.front() == '#') continue;
    data.cidrs.emplace_back(line);
  }
  TRY_STATUS(validate_geoip_data(data.cidrs));
  data.updated_at = now;
  return data;
}

base::Result<SplitLists> build_split_lists(std::string_view proxy_text, std::string_view direct_text,
                                           std::string_view ip_text, std::uint64_t now) {
  SplitLists lists;
  std::unordered_set<std::string_view> taken;
  auto take_direct = [&](std::string_view entry) -> base::Status {
    if (!taken.insert(entry).second) return {};
    TRY_STATUS(check_domain_entry(entry, "direct"));
    lists.direct_domains.emplace_back(entry);
    return {};
  };
  for (std::string_view entry : kFixedDirectDomains) TRY_STATUS(take_direct(entry));
  for (std::string_view line : text_lines(direct_text)) {
    line = base::text::trim(line);
    if (!line.empty()) TRY_STATUS(take_direct(line));
  }
  for (std::string_view line : text_lines(proxy_text)) {
    line = base::text::trim(line);
    if (line.empty()) continue;
    TRY_STATUS(check_domain_entry(line, "proxy"));
    lists.proxy_domains.emplace_back(line);
  }
  lists.local_ips = TRY(parse_geoip_list(ip_text, now)).cidrs;
  for (std::string_view range : kPrivateRanges) lists.local_ips.emplace_back(range);

  for (const auto* list : {&lists.proxy_domains, &lists.direct_domains, &lists.local_ips}) {
    if (list->size() < kMinBuiltinListEntries) return base::fail(std::string(kBuiltinListsIncompleteText));
  }
  return lists;
}

base::Result<SplitLists> builtin_split_lists() {
  return build_split_lists(embedded_proxy_domains_text(), embedded_direct_domains_text(),
                           embedded_local_ip_ranges_text(), unix_time_seconds(base::system_clock()));
}

namespace {

// The `rule-providers` member of the lists.
Json providers_of(const SplitLists& lists) {
  return Json{{std::string(kProxyDomainsProvider), inline_provider("domain", lists.proxy_domains)},
              {std::string(kLocalDomainsProvider), inline_provider("domain", lists.direct_domains)},
              {std::string(kLocalIpsProvider), inline_provider("ipcidr", lists.local_ips)}};
}

struct BuiltinRules {
  base::Result<std::shared_ptr<const json::SharedMember>> providers;
  std::uint64_t count = 0;
};

// The built-in lists' providers, built and written once, and the lists' entry count: the lists
// cannot change while the process runs, and building their twenty thousand entries into each
// connect's configuration (and writing them out again) was most of the client's own work before
// its kernel starts. A configuration holds a reference to the providers, which the JSON writers
// replace by their text. The lists themselves are not kept: once written, their entries held as
// strings would cost the process about a megabyte for nothing. A failure is answered for the rest
// of the process.
const BuiltinRules& builtin_rules() {
  static const BuiltinRules rules = []() -> BuiltinRules {
    auto lists = builtin_split_lists();
    if (!lists) return BuiltinRules{std::unexpected(lists.error()), 0};
    const std::uint64_t count = lists->proxy_domains.size() + lists->direct_domains.size() + lists->local_ips.size();
    return BuiltinRules{json::SharedMember::make(providers_of(*lists)), count};
  }();
  return rules;
}

base::Result<std::shared_ptr<const json::SharedMember>> builtin_providers() { return builtin_rules().providers; }

using ProvidersSource = base::Result<Json> (*)(const void*);

// Route mode "rule" only: the overlaid configuration with the lists.
base::Result<Json> local_split(std::string_view config, const settings::Settings& settings, const PolicySlot& policy,
                               ProvidersSource providers_source, const void* lists_arg) {
  SlotPolicySource source(policy);
  std::string overlaid = TRY(settings::apply_advanced_overlay_with_policy(config, settings, source));

  const std::optional<Policy> loaded = policy.get();
  const bool doh = loaded && !loaded->doh_url.empty();
  Json providers = TRY(providers_source(lists_arg));

  auto parsed = json::parse(overlaid);
  if (!parsed || !parsed->is_object()) return base::fail(std::string(kLocalSplitInvalidText));
  Json doc = std::move(*parsed);

  doc["rule-providers"] = std::move(providers);

  auto rules = doc.find("rules");
  if (rules == doc.end() || !rules->is_array()) return base::fail(std::string(kRulesMissingText));
  if (rules->empty() || rules->back() != std::string(kLineMatchRule)) {
    return base::fail(std::string(kLocalSplitNoMatchText));
  }
  // The user's own rules stay ahead of the lists.
  rules->erase(rules->end() - 1);
  rules->push_back(fmt::format("RULE-SET,{},DIRECT", kLocalDomainsProvider));
  rules->push_back(fmt::format("RULE-SET,{},{}", kProxyDomainsProvider, kLineGroupName));
  rules->push_back(fmt::format("RULE-SET,{},DIRECT", kLocalIpsProvider));
  rules->push_back(std::string(kLineMatchRule));

  // Domestic names resolve through the system resolver unless the operator pins a DoH server.
  if (!doh && settings.dns_mode == "auto") {
    Json& dns = doc["dns"];
    if (!dns.is_object()) dns = Json::object();
    Json& policy_map = dns["nameserver-policy"];
    if (!policy_map.is_object()) policy_map = Json::object();
    policy_map[std::string(kLocalDomainsPolicyKey)] = Json::array({"system"});
  }

  if (json::compact_size(doc) > kConfigMaxBytes) return base::fail(std::string(kLocalSplitTooLargeText));
  return doc;
}

// The text form answers the overlay's text unchanged outside route mode "rule".
base::Result<std::string> local_split_text(std::string_view config, const settings::Settings& settings,
                                           const PolicySlot& policy, ProvidersSource providers_source,
                                           const void* lists_arg) {
  if (settings.route_mode != "rule") {
    SlotPolicySource source(policy);
    return settings::apply_advanced_overlay_with_policy(config, settings, source);
  }
  return json::dump(TRY(local_split(config, settings, policy, providers_source, lists_arg)));
}

base::Result<Json> builtin_providers_reference(const void*) {
  auto providers = TRY(builtin_providers());
  return providers->reference();
}

}  // namespace

std::uint64_t client_rule_count() { return builtin_rules().count; }

base::Result<std::string> build_local_split_config(std::string_view config, const settings::Settings& settings,
                                                   const PolicySlot& policy) {
  return local_split_text(config, settings, policy, builtin_providers_reference, nullptr);
}

base::Result<std::string> build_local_split_config(std::string_view config, const settings::Settings& settings,
                                                   const PolicySlot& policy, const SplitLists& lists) {
  return local_split_text(
      config, settings, policy,
      [](const void* arg) -> base::Result<Json> { return providers_of(*static_cast<const SplitLists*>(arg)); }, &lists);
}

base::Result<Json> build_local_split_document(std::string_view config, const settings::Settings& settings,
                                              const PolicySlot& policy) {
  if (settings.route_mode != "rule") return base::fail("the split lists apply in route mode \"rule\" only");
  return local_split(config, settings, policy, builtin_providers_reference, nullptr);
}

base::Result<settings::ModePolicy> SlotPolicySource::current() {
  auto policy = current_connection_policy(slot_);
  if (!policy) return std::unexpected(policy.error());
  return settings::ModePolicy{policy->doh_url, policy->default_mode, policy->allow_mode_change};
}

}  // namespace lines
