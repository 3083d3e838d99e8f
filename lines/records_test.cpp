/*
 * Pins what the record readers accept, the exact text of their refusals and the exact text the
 * writers produce. Most cases go from JSON text through base::json::read_text, so parsing and
 * reading are tested together. The last test closes the circle by reading back what was written
 * and comparing the records.
 */
#include "lines/records.h"

#include <gtest/gtest.h>

namespace lines {
namespace {

// Reduces a read to "ok" or its error text, so an unexpected success also shows up as a plain
// string difference.
template <class F>
std::string outcome(const char* text, F reader) {
  auto value = base::json::read_text(text, reader);
  return value ? std::string("ok") : value.error().text;
}

TEST(ReadEntries, ObjectAndArrayForms) {
  auto entries = base::json::read_text(
      R"([{"id":"1","node":{"name":"a","protocol":"ss","server":"s","port":1}},["2",["b","ss","s",2]]])",
      read_entries);
  ASSERT_TRUE(entries) << entries.error().text;
  ASSERT_EQ(entries->size(), 2u);
  EXPECT_EQ((*entries)[1].id, "2");
  EXPECT_EQ((*entries)[1].node.name, "b");
  EXPECT_EQ((*entries)[1].node.port, 2);

  EXPECT_EQ(outcome(R"({"id":"1"})", read_entries), "invalid type: map, expected a sequence");
  EXPECT_EQ(outcome(R"([{"id":"1"}])", read_entries), "missing field `node`");
  // The array form has no keys to miss, so a short record is reported by its length, not as a
  // missing field.
  EXPECT_EQ(outcome(R"([["1"]])", read_entries), "invalid length 1, expected struct Entry with 2 elements");
  // Three values where Entry takes two: surplus array values are refused, while unknown keys of an
  // object are skipped.
  EXPECT_EQ(outcome(R"([["1",["a","ss","s",1,{}],"x"]])", read_entries),
            "invalid length 3, expected struct Entry with 2 elements");
  // One bad line refuses the whole list.
  EXPECT_EQ(outcome(R"([["1",["a","ss","s",1]],["2",["a","ss","s",70000]]])", read_entries),
            "invalid value: integer `70000`, expected u16");
}

TEST(ReadAirportRules, DefaultsAndRefusals) {
  // The unknown `extra` is skipped, and the absent `error` and `geoip` leave their members empty.
  auto rules = base::json::read_text(R"({"rules":["MATCH,DIRECT"],"targets":[],"extra":{}})", read_airport_rules);
  ASSERT_TRUE(rules) << rules.error().text;
  EXPECT_EQ(rules->rules, std::vector<std::string>{"MATCH,DIRECT"});
  EXPECT_FALSE(rules->error);
  EXPECT_TRUE(rules->geoip.empty());

  auto full = base::json::read_text(
      R"(["r"],["t"],"oops",{"cn":{"cidrs":["1.0.1.0/24"],"updatedAt":7}}])", read_airport_rules);
  EXPECT_FALSE(full);  // malformed JSON
  full = base::json::read_text(
      R"([["r"],["t"],"oops",{"cn":{"cidrs":["1.0.1.0/24"],"updatedAt":7}}])", read_airport_rules);
  ASSERT_TRUE(full) << full.error().text;
  EXPECT_EQ(full->error, "oops");
  EXPECT_EQ(full->geoip.at("cn"), (GeoipData{{"1.0.1.0/24"}, 7}));

  EXPECT_EQ(outcome(R"({"rules":[]})", read_airport_rules), "missing field `targets`");
  EXPECT_EQ(outcome(R"({"rules":[1],"targets":[]})", read_airport_rules),
            "invalid type: integer `1`, expected a string");
  // A number inside a string is not converted.
  EXPECT_EQ(outcome(R"({"rules":[],"targets":[],"geoip":{"cn":{"cidrs":[],"updatedAt":"7"}}})", read_airport_rules),
            "invalid type: string \"7\", expected u64");
  EXPECT_EQ(outcome(R"({"rules":[],"targets":[],"geoip":{"cn":{"cidrs":[]}}})", read_airport_rules),
            "missing field `updatedAt`");

  // Null gives a successful result around an empty optional, so `none` is true and `*none` is
  // false.
  auto none = read_airport_rules_arg(nullptr);
  ASSERT_TRUE(none);
  EXPECT_FALSE(*none);
  EXPECT_FALSE(read_airport_rules_arg(Json("x")));
}

TEST(WriteAirportRules, FieldOrderAndRoundTrip) {
  // The codes are given as us, cn; the map sorts them, so cn comes first in the expected text.
  AirportRules rules{{"GEOIP,CN,DIRECT"}, {"DIRECT"}, std::nullopt, {{"us", {{"3.0.0.0/8"}, 2}}, {"cn", {{"1.0.1.0/24"}, 1}}}};
  const std::string text = base::json::dump(write_airport_rules(rules));
  EXPECT_EQ(text,
            R"({"rules":["GEOIP,CN,DIRECT"],"targets":["DIRECT"],"error":null,)"
            R"("geoip":{"cn":{"cidrs":["1.0.1.0/24"],"updatedAt":1},"us":{"cidrs":["3.0.0.0/8"],"updatedAt":2}}})");
  auto back = base::json::read_text(text, read_airport_rules);
  ASSERT_TRUE(back);
  EXPECT_EQ(*back, rules);
}

}  // namespace
}  // namespace lines
