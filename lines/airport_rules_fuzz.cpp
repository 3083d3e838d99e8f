// The operator's routing rules: rules read from a subscription record are stored and read back
// as the same rules, and rules the client accepts become user rules of the known kinds and
// actions with values that cannot break the rule lines of the kernel's configuration.
#include <algorithm>

#include "base/json.h"
#include "base/testing/fuzz.h"
#include "base/text.h"
#include "lines/airport_rules.h"
#include "lines/records.h"

namespace {

bool one_of(std::string_view value, std::initializer_list<std::string_view> choices) {
  return std::find(choices.begin(), choices.end(), value) != choices.end();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  namespace json = base::json;
  auto doc = json::parse(base::fuzz::text_of(data, size));
  if (!doc) return 0;
  auto rules = lines::read_airport_rules(*doc);
  if (!rules) {
    FUZZ_CHECK(!rules.error().text.empty());
    return 0;
  }
  auto back = lines::read_airport_rules(*json::parse(json::dump(lines::write_airport_rules(*rules))));
  FUZZ_CHECK(back.has_value() && *back == *rules);

  auto parsed = lines::parse_airport_rules(*rules);
  if (!parsed) {
    FUZZ_CHECK(!parsed.error().text.empty());
    return 0;
  }
  FUZZ_CHECK(one_of(parsed->final_action, {"proxy", "direct", "reject"}));
  for (const auto& rule : parsed->rules) {
    FUZZ_CHECK(one_of(rule.kind, {"domain", "suffix", "keyword", "cidr"}));
    FUZZ_CHECK(one_of(rule.action, {"proxy", "direct", "reject"}));
    FUZZ_CHECK(!rule.value.empty());
    // The value becomes one field of a rule line: nothing may end the field or the line. A keyword
    // is otherwise free text (a keyword no host holds matches nothing); the other kinds are
    // names and address blocks, which hold no control character at all.
    FUZZ_CHECK(rule.value.find_first_of(",\r\n") == std::string::npos);
    if (rule.kind != "keyword") FUZZ_CHECK(!base::text::has_control(rule.value));
  }
  for (const auto& entry : parsed->geoip) {
    FUZZ_CHECK(entry.position < parsed->rules.size());
    FUZZ_CHECK(entry.code == "LAN" || (entry.code.size() == 2 && std::all_of(entry.code.begin(), entry.code.end(),
                                                                             [](char c) { return c >= 'A' && c <= 'Z'; })));
  }
  for (const auto& entry : parsed->ports) FUZZ_CHECK(entry.position < parsed->rules.size() && entry.port != 0);
  for (auto position : parsed->no_resolve_positions) FUZZ_CHECK(position < parsed->rules.size());
  return 0;
}
