#pragma once
// The records stored with lines and rules, and their readers: subscription entries and the airport
// rules with their GEOIP data (the cached connection policy is read in lines/connection_policy).
//
// Every reader takes a record as an object or as an array of its values in field order (trailing
// optional values may be left out), skips unknown keys, refuses a repeated key (already refused
// by base::json::parse), a missing required key and a value of the wrong type, and refuses the
// whole document when any part is refused. The errors are the JSON reader's texts; the caller
// decides what the user sees.
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "base/json.h"
#include "base/result.h"
#include "lines/node.h"

namespace lines {

// One line of a subscription: its id (stable across saves) and the line.
struct Entry {
  std::string id;
  Node node;
};

// GEOIP data of one country code.
struct GeoipData {
  std::vector<std::string> cidrs;
  std::uint64_t updated_at = 0;
  bool operator==(const GeoipData&) const = default;
};

using GeoipMap = std::map<std::string, GeoipData, std::less<>>;

// The routing rules delivered with a subscription.
struct AirportRules {
  std::vector<std::string> rules;
  std::vector<std::string> targets;
  std::optional<std::string> error;
  GeoipMap geoip;
  bool operator==(const AirportRules&) const = default;
};

base::Result<Entry> read_entry(const Json& value);
// A JSON array of entries.
base::Result<std::vector<Entry>> read_entries(const Json& value);
base::Result<AirportRules> read_airport_rules(const Json& value);
// The `airportRules` argument: null means there are none.
base::Result<std::optional<AirportRules>> read_airport_rules_arg(const Json& value);
// A `geoip` object: country code to {cidrs, updatedAt}.
base::Result<GeoipMap> read_geoip_data(const Json& value);
base::Result<GeoipData> read_geoip_entry(const Json& value);
// A JSON array of lines (the `nodes` argument of a save).
base::Result<std::vector<Node>> read_nodes(const Json& value);

// {id, node}.
OrderedJson write_entry(const Entry& entry);
// {rules, targets, error, geoip {code: {cidrs, updatedAt}}}.
OrderedJson write_airport_rules(const AirportRules& rules);

}  // namespace lines
