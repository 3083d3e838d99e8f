/*
 * Turns parsed JSON into the line and rule records, and the records back into ordered JSON. The
 * readers nest: a list reader hands each element to a record reader, which takes its fields in
 * turn and leaves through TRY at the first error, so a caller gets a complete value or an error.
 * The writers use the readers' keys, in the order the array form expects, so their output can be
 * read back.
 */
#include "lines/records.h"

namespace lines {

namespace json = base::json;

base::Result<Entry> read_entry(const Json& value) {
  json::RecordReader record(value, "struct Entry", {"id", "node"});
  Entry entry;
  entry.id = TRY(record.required<std::string>("id"));
  entry.node = TRY(record.required("node", read_node));
  return entry;
}

base::Result<std::vector<Entry>> read_entries(const Json& value) { return json::read_array(value, read_entry); }

base::Result<std::vector<Node>> read_nodes(const Json& value) { return json::read_array(value, read_node); }

base::Result<GeoipData> read_geoip_entry(const Json& value) {
  json::RecordReader record(value, "struct Data", {"cidrs", "updatedAt"});
  GeoipData data;
  data.cidrs = TRY(record.required<std::vector<std::string>>("cidrs"));
  data.updated_at = TRY(record.required<std::uint64_t>("updatedAt"));
  return data;
}

base::Result<GeoipMap> read_geoip_data(const Json& value) {
  if (!value.is_object()) return base::fail(json::invalid_type(value, "a map"));
  GeoipMap out;
  for (const auto& [code, item] : value.items()) out.emplace(code, TRY(read_geoip_entry(item)));
  return out;
}

base::Result<AirportRules> read_airport_rules(const Json& value) {
  // A minimum of two lets the array form stop after `targets`; `error` and `geoip` may then be
  // left out.
  json::RecordReader record(value, "struct AirportRules", {"rules", "targets", "error", "geoip"},
                            json::RecordOptions().min_elements(2));
  AirportRules rules;
  rules.rules = TRY(record.required<std::vector<std::string>>("rules"));
  rules.targets = TRY(record.required<std::vector<std::string>>("targets"));
  rules.error = TRY(record.optional<std::string>("error"));
  // The GEOIP map is optional, but when given it must be a map (null included is refused).
  if (const Json* geoip = record.find("geoip")) rules.geoip = TRY(read_geoip_data(*geoip));
  return rules;
}

base::Result<std::optional<AirportRules>> read_airport_rules_arg(const Json& value) {
  if (value.is_null()) return std::optional<AirportRules>();
  return std::optional<AirportRules>(TRY(read_airport_rules(value)));
}

OrderedJson write_entry(const Entry& entry) {
  OrderedJson out;
  out["id"] = entry.id;
  out["node"] = write_node(entry.node);
  return out;
}

OrderedJson write_airport_rules(const AirportRules& rules) {
  OrderedJson out;
  out["rules"] = rules.rules;
  out["targets"] = rules.targets;
  // The key stays, with null for no error; the optional read turns null back into an empty
  // optional.
  out["error"] = rules.error ? OrderedJson(*rules.error) : OrderedJson(nullptr);
  // Made an object explicitly: a default-constructed value is null, so an empty map would be
  // written as null, which read_geoip_data refuses.
  OrderedJson geoip = OrderedJson::object();
  for (const auto& [code, data] : rules.geoip) {
    OrderedJson item;
    item["cidrs"] = data.cidrs;
    item["updatedAt"] = data.updated_at;
    geoip[code] = std::move(item);
  }
  out["geoip"] = std::move(geoip);
  return out;
}

}  // namespace lines
