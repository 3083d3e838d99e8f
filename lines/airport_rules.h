#pragma once
// The operator's routing rules delivered with a subscription (`AirportRules`): the rule grammar
// the client accepts, the GEOIP country lists GEOIP rules need (downloaded through the operator
// client, cached for seven days under `geoip/`), the check that a subscription's rules are
// usable, and their kernel configuration.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "base/json.h"
#include "base/result.h"
#include "lines/records.h"
#include "lines/rules_env.h"
#include "settings/advanced_settings.h"

namespace lines {

struct GeoipEntry {
  std::string code;       // upper case: two letters or "LAN"
  std::size_t position;   // in ParsedAirportRules::rules
  bool no_resolve = false;
  bool operator==(const GeoipEntry&) const = default;
};

struct PortEntry {
  std::size_t position;
  std::uint16_t port;
  bool operator==(const PortEntry&) const = default;
};

struct ParsedAirportRules {
  // Every rule but the final MATCH as a user rule; a GEOIP rule holds its place as the
  // placeholder "cidr" 0.0.0.0/32.
  std::vector<settings::Rule> rules;
  std::string final_action;
  std::vector<std::size_t> no_resolve_positions;
  std::vector<GeoipEntry> geoip;
  std::vector<PortEntry> ports;
};

// The rules as the client accepts them, or the first fault's text (line numbers count from 1).
base::Result<ParsedAirportRules> parse_airport_rules(const AirportRules& rules);

// parse_airport_rules, then every GEOIP code must have a valid list in `geoip`. The lists' age is
// not looked at.
base::Result<ParsedAirportRules> check_airport_rules(const AirportRules& rules);

// Fills `rules.geoip` with a list per GEOIP code (at most four codes): "LAN" from the built-in
// ranges, others from the cache while it is younger than seven days, else downloaded and cached.
// Blocking (network and files). Lists stored before a failure stay in `rules.geoip`.
base::Status update_geoip_data(const RulesEnv& env, AirportRules& rules);

// The address of a code's public list.
std::string geoip_list_url(std::string_view base, std::string_view code);

// One inline "ipcidr" provider per GEOIP code, named "corvane-geoip-<code>".
Json build_rule_providers(const std::vector<GeoipEntry>& entries, const AirportRules& rules);

// The line configuration with the advanced overlay (the operator's rules in place of the user's),
// and in route mode "rule" the GEOIP rule sets, options, ports and the final rule; compact JSON of
// at most 1 MiB.
base::Result<std::string> build_airport_rule_config(std::string_view config, const settings::Settings& settings,
                                                    const AirportRules& rules, const PolicySlot& policy);

}  // namespace lines
