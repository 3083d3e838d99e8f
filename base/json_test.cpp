/*
 * Checks the JSON layer by exact results: text goes through parse into a Json value, and read,
 * read_text and RecordReader turn that value into typed data or a refusal whose wording is
 * compared character for character. Record readers here are plain functions or lambdas that take a
 * Json and leave through TRY at the first error, so the order of their reads decides which refusal
 * a caller sees. The writers and same_value are checked against parsed documents, including
 * documents that hold a shared member by reference. Tests share the small reader helpers but no
 * mutable state, so they can run in any order.
 */
#include "base/json.h"

#include <gtest/gtest.h>

namespace base::json {
namespace {

// A small record in the shape the subsystems read: three required fields and an optional one.
struct Line {
  std::string name;
  // Zero is an ordinary value here, not a sign of absence; a missing port is refused by the
  // reader.
  std::uint16_t port = 0;
  bool enabled = false;
  // Empty both when the field is absent and when it is null, so a caller cannot tell those two
  // apart.
  std::optional<Json> parameters;
};

// Fields are read in the order of the name list, which is also their order in the array form. The
// list's length gives the 4 in "expected struct Line with 4 elements", so adding a field changes
// that refusal text too.
Result<Line> read_line(const Json& v) {
  RecordReader r(v, "struct Line", {"name", "port", "enabled", "parameters"});
  Line line;
  line.name = TRY(r.required<std::string>("name"));
  line.port = TRY(r.required<std::uint16_t>("port"));
  line.enabled = TRY(r.required<bool>("enabled"));
  line.parameters = TRY(r.optional<Json>("parameters"));
  return line;
}

// Success gives the marker "<read>", which matches no refusal text, so a document accepted by
// mistake shows up as a plain mismatch instead of an access to an error that is not there.
std::string error_of(std::string_view text) {
  auto r = read_text(text, read_line);
  return r ? std::string("<read>") : r.error().text;
}

// nlohmann's parser by itself keeps the last of two equal keys, so this refusal has to come from
// the reader. It happens while parsing, before a record reader sees the value.
TEST(JsonParse, RefusesRepeatedKeyAtAnyDepth) {
  EXPECT_EQ(parse(R"({"name":"a","name":"b"})").error().text, "duplicate field `name`");
  EXPECT_EQ(parse(R"({"x":{"k":1,"j":2,"k":3}})").error().text, "duplicate field `k`");
  // The same key in sibling objects is not a repetition.
  EXPECT_TRUE(parse(R"([{"k":1},{"k":2}])").has_value());
  // Keys are compared within one object only, so a nested object may reuse the name of the member
  // that holds it.
  EXPECT_TRUE(parse(R"({"k":{"k":{"k":1}}})").has_value());
  // The repeated key comes after all required fields are present, and the document is still
  // refused rather than read with the first name.
  EXPECT_EQ(error_of(R"({"name":"a","port":1,"enabled":true,"name":"b"})"), "duplicate field `name`");
}

// The number type follows the spelling: 2.0 stays floating point although its value is whole, and
// reading it as an integer is a type error, not a conversion.
TEST(JsonParse, KeepsIntegerFloatAndStringApart) {
  auto i = parse("2").value();
  auto f = parse("2.0").value();
  auto s = parse("\"2\"").value();
  EXPECT_TRUE(i.is_number_integer());
  EXPECT_TRUE(f.is_number_float());
  EXPECT_TRUE(s.is_string());
  EXPECT_FALSE(same_value(i, f));
  EXPECT_FALSE(same_value(i, s));
  EXPECT_EQ(read<std::uint32_t>(i).value(), 2u);
  EXPECT_EQ(read<std::uint32_t>(f).error().text, "invalid type: floating point `2.0`, expected u32");
  EXPECT_EQ(read<std::uint32_t>(s).error().text, "invalid type: string \"2\", expected u32");
}

TEST(JsonParse, RefusesMalformedTrailingAndDeepInput) {
  // Each entry breaks one rule: empty text, an unclosed object, trailing text, a leading byte
  // order mark, a trailing comma, single quotes, a byte that is not UTF-8, a cut literal and a
  // leading zero. nlohmann's parser skips a leading byte order mark, so that refusal is the
  // reader's own.
  for (const char* bad : {"", "{", "{\"a\":1} x", "\xEF\xBB\xBF{}", "[1,]", "{'a':1}", "\"\xff\"", "nul", "01"}) {
    EXPECT_FALSE(parse(bad).has_value()) << bad;
  }
  // Messages of nlohmann's exceptions start with this bracketed prefix; it must not leak into the
  // reader's error text.
  auto err = parse("{").error().text;
  EXPECT_EQ(err.find("[json.exception"), std::string::npos) << err;
  EXPECT_TRUE(parse("  \n {\"a\": [1, 2.5, null]} \t").has_value());

  // The brackets balance, so depth is the only possible reason for refusal. The limit is
  // inclusive: kMaxDepth nested arrays are accepted and one more is not.
  std::string deep(kMaxDepth + 1, '[');
  deep += std::string(kMaxDepth + 1, ']');
  EXPECT_EQ(parse(deep).error().text, "recursion limit exceeded");
  std::string ok(kMaxDepth, '[');
  ok += std::string(kMaxDepth, ']');
  EXPECT_TRUE(parse(ok).has_value());
}

// The reader takes the common documents in one quick pass and leaves the rest to nlohmann's; on
// every input it must accept exactly what nlohmann accepts, with the same value and number type.
TEST(JsonParse, AgreesWithNlohmannOnEveryKindOfInput) {
  // The long numbers sit on both sides of the 64-bit limits: 18446744073709551615 still fits an
  // unsigned integer, while one more has to become floating point as it does in nlohmann. The byte
  // strings cover overlong forms, an encoded surrogate, code points above U+10FFFF and cut
  // sequences. Entries with an embedded zero byte pass their length, since building from a plain
  // literal would stop at that byte.
  const std::vector<std::string> cases = {
      "0", "-0", "7", "-7", "18446744073709551615", "18446744073709551616", "-9223372036854775808",
      "-9223372036854775809", "9223372036854775808", "01", "-", "-01", "1.5", "1e3", "1E-2", "2.", "1x",
      "true", "false", "null", "tru", "nulll", "\"\"", "\"a b\"", "\"\\\"\\\\\\/\\b\\f\\n\\r\\t\"",
      "\"\\u00e9\\ud83d\\ude00\"", "\"\\ud800\"", "\"\\x\"", "\"tab\there\"", "\"\x7f\"", "\"unterminated",
      "\"\xC3\xA9 \xE4\xB8\xAD \xF0\x9F\x98\x80\"", "\"\xC0\x80\"", "\"\xC1\xBF\"", "\"\xE0\x9F\xBF\"",
      "\"\xED\xA0\x80\"", "\"\xF4\x90\x80\x80\"", "\"\xF5\x80\x80\x80\"", "\"\xE4\xB8\"", "\"\x80\"",
      "{}", "[]", "{ }", "[ ]", " {\"a\" : [1, -2, \"x\", {\"b\": null}] } ", "{\"a\":1,}", "[1,]", "[,1]",
      "{\"a\" 1}", "{a:1}", "{\"a\":1}{}", "[1 2]", "{\"\":0}", "[\"\\u0000\"]", "\r\n\t[0]\t",
      std::string("[0]\0", 4), std::string("\"a\0b\"", 5), "[1]]", "{\"a\":{\"b\":{\"c\":[[[]]]}}}"};
  for (const auto& text : cases) {
    SCOPED_TRACE(text);
    auto ours = parse(text);
    // With exceptions off, nlohmann reports failure as a discarded value, which can be compared
    // directly with our missing result.
    auto theirs = Json::parse(text, nullptr, /*allow_exceptions=*/false);
    // This has to be an ASSERT: the lines below dereference the result, which is only valid once
    // both parsers agree that the text was accepted.
    ASSERT_EQ(ours.has_value(), !theirs.is_discarded());
    if (!ours) continue;
    EXPECT_EQ(*ours, theirs);
    // nlohmann's equality treats 7 and 7.0 as equal, so the type is compared separately.
    EXPECT_EQ(ours->type(), theirs.type());
  }
  // A long document in the shape of the operator's answers reads whole.
  std::string long_text = "{\"subscription\":\"" + std::string(100000, 'x') + "\\n\xE4\xB8\xAD\",\"revision\":7}";
  auto long_value = parse(long_text).value();
  // 100000 letters, one byte for the decoded newline escape and three for the UTF-8 character make
  // 100004.
  EXPECT_EQ(long_value["subscription"].get_ref<const std::string&>().size(), 100004u);
  EXPECT_EQ(long_value["revision"], 7);
}

// The pair -1 and 18446744073709551615 has the same 64-bit pattern, so a comparison that casts one
// side to the other's type would wrongly call them equal. Member order is ignored, array order
// counts, and a null member differs from an absent one.
TEST(JsonValue, SameValueNeverEqualsIntegerAndFloat) {
  struct Case {
    const char* a;
    const char* b;
    bool same;
  } cases[] = {
      {"2", "2", true},
      {"2", "2.0", false},
      {"-1", "-1", true},
      {"-1", "18446744073709551615", false},
      {"{\"a\":[1,{\"b\":2}]}", "{\"a\":[1,{\"b\":2}]}", true},
      {"{\"a\":[1,{\"b\":2}]}", "{\"a\":[1,{\"b\":2.0}]}", false},
      {"{\"b\":1,\"a\":2}", "{\"a\":2,\"b\":1}", true},
      {"{\"a\":1}", "{\"a\":1,\"b\":null}", false},
      {"[1,2]", "[2,1]", false},
      {"null", "false", false},
      {"\"x\"", "\"x\"", true},
      {"1.5", "1.5", true},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(same_value(parse(c.a).value(), parse(c.b).value()), c.same) << c.a << " vs " << c.b;
  }
  // A value built in code with a signed integer equals the parsed unsigned one.
  EXPECT_TRUE(same_value(Json(5), parse("5").value()));
}

TEST(JsonValue, DumpSortsValueDocumentsAndKeepsRecordOrder) {
  EXPECT_EQ(dump(parse(R"({"b":1,"a":{"d":2.5,"c":"x"},"B":true})").value()),
            R"({"B":true,"a":{"c":"x","d":2.5},"b":1})");
  // OrderedJson keeps insertion order, so the order of these assignments is the order expected in
  // the output.
  OrderedJson record;
  record["name"] = "n";
  record["protocol"] = "p";
  record["port"] = 443;
  record["parameters"] = Json::object();
  EXPECT_EQ(dump(record), R"({"name":"n","protocol":"p","port":443,"parameters":{}})");
  // Byte order: upper case before lower case, ASCII before any UTF-8 lead byte.
  EXPECT_EQ(dump(parse("{\"\u00e9\":1,\"z\":2,\"Z\":3}").value()), "{\"Z\":3,\"z\":2,\"\u00e9\":1}");
  // Empty containers stay on one line as [] and {} even in the indented form.
  EXPECT_EQ(dump_pretty(parse(R"({"b":[1,{}],"a":[]})").value()), "{\n  \"a\": [],\n  \"b\": [\n    1,\n    {}\n  ]\n}");
  // Fifteen characters reach just past the first member, enough to show that name still leads
  // although it does not sort first.
  EXPECT_EQ(dump_pretty(record).substr(0, 15), "{\n  \"name\": \"n\"");
  // A bad byte in a string built in code does not throw.
  EXPECT_EQ(dump(Json(std::string("a\xff"))), "\"a\xEF\xBF\xBD\"");
}

// A document holding a shared member's reference is written, measured and compared exactly as
// the same document holding the value, in every writer and indentation.
TEST(JsonSharedMember, ADocumentWithAReferenceReadsAsOneWithTheValue) {
  const Json value = parse(R"({"list":{"payload":["a.example","b\u00e9.example",""],"type":"inline"},"n":[1,2.5]})").value();
  // This owner must outlive the loop, because a reference does not keep its member alive.
  auto shared = SharedMember::make(value);
  // The four documents place "providers" between two members, first, last and alone, so the commas
  // and line breaks around a reference are checked in each position.
  const Json others[] = {parse(R"({"a":{"x":[1,{}]},"z":"last"})").value(), parse(R"({"z":1})").value(),
                         parse(R"({"a":[]})").value(), Json::object()};
  for (const Json& other : others) {
    SCOPED_TRACE(dump(other));
    Json plain = other, referring = other;
    plain["providers"] = value;
    referring["providers"] = shared->reference();
    EXPECT_EQ(dump(referring), dump(plain));
    EXPECT_EQ(dump_pretty(referring), dump_pretty(plain));
    EXPECT_EQ(compact_size(referring), compact_size(plain));
    // By nlohmann's convention -1 is the compact form, and 0 breaks lines without indenting them.
    for (int indent : {-1, 0, 2, 4}) {
      std::string ours, theirs;
      dump_into(ours, referring, indent);
      dump_into(theirs, plain, indent);
      EXPECT_EQ(ours, theirs) << "indent " << indent;
    }
    // The reference is tried on the left, on the right and on both sides, since each arrangement
    // has to be resolved before the values can be compared.
    EXPECT_TRUE(same_value(referring, plain));
    EXPECT_TRUE(same_value(plain, referring));
    EXPECT_TRUE(same_value(referring, Json(referring)));
    Json changed = plain;
    // Changes the 1 deep inside the copy to 3. Only a comparison that looks through the reference
    // can notice it.
    changed["providers"]["n"][0] = 3;
    EXPECT_FALSE(same_value(referring, changed));
    EXPECT_FALSE(same_value(changed, referring));
  }
  // Texts that differ can still be the same value.
  auto zero = SharedMember::make(parse(R"({"z":-0.0})").value());
  EXPECT_TRUE(same_value(zero->reference(), parse(R"({"z":0.0})").value()));
  // The integer 0 and the floating point -0.0 stay different even when one of them sits behind a
  // reference.
  EXPECT_FALSE(same_value(parse(R"({"z":0})").value(), zero->reference()));
  EXPECT_EQ(referenced_member(Json::object()), nullptr);
  // A binary value of another kind is no reference.
  EXPECT_EQ(referenced_member(Json::binary({1, 2, 3, 4, 5, 6, 7, 8}, 1)), nullptr);
  // The lookup gives back the very same shared object, not an equal copy.
  EXPECT_EQ(referenced_member(shared->reference()), shared);
}

TEST(JsonSharedMember, AReferenceToAMemberGoneIsNeverWrittenAsSomethingElse) {
  Json doc = parse(R"({"a":1})").value();
  // The temporary owner is destroyed at the end of this statement, so doc is left with a reference
  // that no longer resolves. The writers must throw instead of putting out the placeholder itself.
  doc["providers"] = SharedMember::make(parse(R"({"b":2})").value())->reference();
  EXPECT_THROW(dump(doc), std::logic_error);
  std::string out;
  EXPECT_THROW(dump_into(out, doc, 2), std::logic_error);
}

// Strings are shown in quotes with escapes, numbers and booleans in backticks, and containers and
// null by kind alone. A whole floating point number keeps its ".0", which tells 2.0 from the
// integer 2.
TEST(JsonTexts, UnexpectedDescribesEveryKind) {
  struct Case {
    const char* json;
    const char* text;
  } cases[] = {
      {"\"x\"", "invalid type: string \"x\", expected a boolean"},
      {"\"a\\\"b\"", "invalid type: string \"a\\\"b\", expected a boolean"},
      {"5", "invalid type: integer `5`, expected a boolean"},
      {"-7", "invalid type: integer `-7`, expected a boolean"},
      {"2.0", "invalid type: floating point `2.0`, expected a boolean"},
      {"0.25", "invalid type: floating point `0.25`, expected a boolean"},
      {"true", "invalid type: boolean `true`, expected a boolean"},
      {"null", "invalid type: null, expected a boolean"},
      {"{}", "invalid type: map, expected a boolean"},
      {"[]", "invalid type: sequence, expected a boolean"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(invalid_type(parse(c.json).value(), "a boolean"), c.text);
  }
  EXPECT_EQ(read<bool>(parse("\"x\"").value()).error().text,
            "invalid type: string \"x\", expected a boolean");
  EXPECT_EQ(read<std::string>(Json(5)).error().text, "invalid type: integer `5`, expected a string");
  EXPECT_EQ(unknown_variant("Applied", {"not_requested", "applied", "direct_fallback"}),
            "unknown variant `Applied`, expected one of `not_requested`, `applied`, `direct_fallback`");
  // A single allowed name drops the words "one of".
  EXPECT_EQ(unknown_variant("x", {"a"}), "unknown variant `x`, expected `a`");
}

// "ok N" for an accepted integer, the error text otherwise.
template <class T>
std::string read_integer(const char* json) {
  // The text must itself be valid JSON, because value() is called on the parse result without a
  // check; only the typed read may fail here.
  auto r = read<T>(parse(json).value());
  if (!r) return r.error().text;
  return "ok " + std::to_string(*r);
}

// Two refusals are kept apart: an integer outside the target's range is an "invalid value", while
// a number written with a fraction is an "invalid type" even when it would fit, as with 443.0.
TEST(JsonRead, IntegerRangesPerWidth) {
  EXPECT_EQ(read_integer<std::uint16_t>("65535"), "ok 65535");
  EXPECT_EQ(read_integer<std::uint16_t>("0"), "ok 0");
  EXPECT_EQ(read_integer<std::uint16_t>("65536"), "invalid value: integer `65536`, expected u16");
  EXPECT_EQ(read_integer<std::uint16_t>("70000"), "invalid value: integer `70000`, expected u16");
  EXPECT_EQ(read_integer<std::uint32_t>("-1"), "invalid value: integer `-1`, expected u32");
  EXPECT_EQ(read_integer<std::uint32_t>("4294967296"),
            "invalid value: integer `4294967296`, expected u32");
  EXPECT_EQ(read_integer<std::uint8_t>("256"), "invalid value: integer `256`, expected u8");
  EXPECT_EQ(read_integer<std::uint64_t>("18446744073709551615"), "ok 18446744073709551615");
  EXPECT_EQ(read_integer<std::uint64_t>("443.0"),
            "invalid type: floating point `443.0`, expected u64");
  EXPECT_EQ(read_integer<std::int32_t>("-2147483648"), "ok -2147483648");
  EXPECT_EQ(read_integer<std::int32_t>("2147483648"),
            "invalid value: integer `2147483648`, expected i32");
  // The parsed number is unsigned, so its range must be checked before it is converted; a bare
  // cast to a signed 64-bit integer would turn it into -1.
  EXPECT_EQ(read<std::int64_t>(parse("18446744073709551615").value()).error().text,
            "invalid value: integer `18446744073709551615`, expected i64");
  EXPECT_EQ(read<std::int64_t>(parse("-9223372036854775808").value()).value(), INT64_MIN);
  EXPECT_EQ(read<std::int8_t>(parse("-129").value()).error().text,
            "invalid value: integer `-129`, expected i8");
  // Conversion goes one way only: an integer may be read as a double, but 443.0 above is refused
  // as an integer.
  EXPECT_EQ(read<double>(parse("3").value()).value(), 3.0);
}

TEST(JsonRecord, ReadsObjectAndArrayForms) {
  // The extra colour member is ignored, because read_line does not ask for unknown fields to be
  // refused.
  auto a = read_text(R"({"name":"n","port":0,"enabled":true,"colour":"red"})", read_line).value();
  EXPECT_EQ(a.name, "n");
  EXPECT_EQ(a.port, 0);
  EXPECT_TRUE(a.enabled);
  EXPECT_FALSE(a.parameters.has_value());

  // Null counts as absent even though the field's type is Json, which could hold a null of its
  // own.
  auto b = read_text(R"({"name":"n","port":443,"enabled":false,"parameters":null})", read_line).value();
  EXPECT_FALSE(b.parameters.has_value());

  // In the array form, elements are matched by position instead of by name.
  auto c = read_text(R"(["n", 8080, true, {"k":1}])", read_line).value();
  EXPECT_EQ(c.port, 8080);
  ASSERT_TRUE(c.parameters.has_value());
  EXPECT_TRUE(same_value(*c.parameters, parse(R"({"k":1})").value()));
}

// A null in a required field is a type error, not a missing field. In the array form the optional
// element counts towards the length, so three elements are too few for a Line.
TEST(JsonRecord, RefusalTexts) {
  struct Case {
    const char* json;
    // A null pointer means that the text must be refused but the wording is left open, as for the
    // trailing text in the last case.
    const char* error;
  } cases[] = {
      {R"({"port":1,"enabled":true})", "missing field `name`"},
      {R"({"name":"n","enabled":true})", "missing field `port`"},
      {R"({"name":"n","port":1,"enabled":"yes"})", "invalid type: string \"yes\", expected a boolean"},
      {R"({"name":"n","port":65536,"enabled":true})", "invalid value: integer `65536`, expected u16"},
      {R"({"name":"n","port":-1,"enabled":true})", "invalid value: integer `-1`, expected u16"},
      {R"({"name":"n","port":443.0,"enabled":true})", "invalid type: floating point `443.0`, expected u16"},
      {R"({"name":"n","port":"443","enabled":true})", "invalid type: string \"443\", expected u16"},
      {R"({"name":null,"port":1,"enabled":true})", "invalid type: null, expected a string"},
      {R"(["n", 1, true])", "invalid length 3, expected struct Line with 4 elements"},
      {R"(["n", 1, true, null, 5])", "invalid length 5, expected struct Line with 4 elements"},
      {R"("n")", "invalid type: string \"n\", expected struct Line"},
      {R"(null)", "invalid type: null, expected struct Line"},
      {R"(["n", 1, true, null] x)", nullptr},
  };
  for (const auto& c : cases) {
    auto text = error_of(c.json);
    if (c.error != nullptr) {
      EXPECT_EQ(text, c.error) << c.json;
    } else {
      EXPECT_NE(text, "<read>") << c.json;
    }
  }
}

// An internally tagged record: the tag names the variant, and a data-carrying variant has a
// required field of its own.
struct Availability {
  // Index into the tag list given in read_availability: 0 is ready, 1 missing, 2 rejected and 3
  // digest_mismatch.
  std::size_t state = 0;
  // Filled only for state 2 and left empty otherwise, even if the document carries a reason.
  std::string reason;
};

Result<Availability> read_availability(const Json& v) {
  RecordReader r(v, "internally tagged enum CoreAvailability", {"state", "reason"});
  Availability a;
  // The position in this list becomes the state number. Reordering the names or inserting one
  // before "rejected" would break the test for 2 on the next line and the numbers the tests
  // expect.
  a.state = TRY(r.tag("state", {"ready", "missing", "rejected", "digest_mismatch"}));
  if (a.state == 2) a.reason = TRY(r.required<std::string>("reason"));
  return a;
}

TEST(JsonRecord, TaggedRecordsAndNestedReaders) {
  // A reason on a variant that does not use it is accepted, since it is a declared field, and is
  // simply not read.
  EXPECT_EQ(read_text(R"({"state":"ready","reason":"x"})", read_availability)->state, 0u);
  EXPECT_EQ(read_text(R"({"state":"rejected","reason":"bad"})", read_availability)->reason, "bad");
  EXPECT_EQ(read_text(R"({"state":"rejected"})", read_availability).error().text,
            "missing field `reason`");
  EXPECT_EQ(read_text(R"({"reason":"x"})", read_availability).error().text, "missing field `state`");
  EXPECT_EQ(read_text(R"({"state":"Ready"})", read_availability).error().text,
            "unknown variant `Ready`, expected one of `ready`, `missing`, `rejected`, `digest_mismatch`");
  EXPECT_EQ(read_text(R"(7)", read_availability).error().text,
            "invalid type: integer `7`, expected internally tagged enum CoreAvailability");

  // Reads "first" before "items" although the name list has them the other way round; in the
  // object form the order of the calls is free, but it decides which of two errors is reported.
  auto read_outer = [](const Json& v) -> Result<std::vector<Availability>> {
    RecordReader r(v, "struct Outer", {"items", "first"});
    auto first = TRY(r.optional("first", read_availability));
    auto items = TRY(r.required("items", [](const Json& a) { return read_array(a, read_availability); }));
    // A present first element goes to the front of the list; an absent or null one leaves the
    // items as they were.
    if (first) items.insert(items.begin(), *first);
    return items;
  };
  auto items = read_text(R"({"items":[{"state":"missing"},{"state":"digest_mismatch"}],"first":null})", read_outer);
  ASSERT_TRUE(items.has_value()) << items.error().text;
  ASSERT_EQ(items->size(), 2u);
  EXPECT_EQ((*items)[1].state, 3u);
  EXPECT_EQ(read_text(R"({"items":{}})", read_outer).error().text,
            "invalid type: map, expected a sequence");
  // The refusal from the nested reader comes out unchanged, with no mention of the field it was
  // found in.
  EXPECT_EQ(read_text(R"({"items":[],"first":{"state":"rejected"}})", read_outer).error().text,
            "missing field `reason`");
}

TEST(JsonRecord, OptionsAliasesUnknownFieldsAndShortArrays) {
  // {alias, field}: either name fills the field, both at once is a repetition.
  auto aliased = RecordOptions().alias("max-size", "maxSize");
  auto read_limit = [&](const Json& v) -> Result<std::uint32_t> {
    RecordReader r(v, "struct Limit", {"maxSize", "name"}, aliased);
    // The value is dropped, but TRY still passes on a refusal if the field cannot be read as a
    // string.
    TRY(r.optional_or<std::string>("name", "default"));
    return r.required<std::uint32_t>("maxSize");
  };
  EXPECT_EQ(read_text(R"({"max-size":5})", read_limit).value(), 5u);
  EXPECT_EQ(read_text(R"({"maxSize":6})", read_limit).value(), 6u);
  // The two keys differ as text, so parse cannot see the repetition; the record reader finds it
  // after mapping the alias, and reports it under the field's own name.
  EXPECT_EQ(read_text(R"({"maxSize":6,"max-size":5})", read_limit).error().text,
            "duplicate field `maxSize`");

  auto read_strict = [](const Json& v) -> Result<bool> {
    // Unknown fields are judged by this list, not by what is read later: mtu is accepted although
    // the lambda does not read it, while colour is refused.
    RecordReader r(v, "struct Settings", {"ipv6", "mtu"}, RecordOptions().deny_unknown());
    return r.optional_or<bool>("ipv6", false);
  };
  EXPECT_EQ(read_text(R"({"ipv6":true,"mtu":1500})", read_strict).value(), true);
  EXPECT_EQ(read_text(R"({"ipv6":true,"colour":1})", read_strict).error().text,
            "unknown field `colour`, expected one of `ipv6`, `mtu`");

  // A trailing optional field may be left out of the array form.
  auto read_journal = [](const Json& v) -> Result<std::optional<std::string>> {
    // With a minimum of two, arrays of two or three elements are accepted. Lengths 1 and 4 are
    // refused, and the text still names the full 3.
    RecordReader r(v, "struct Journal", {"original", "owned", "pending"}, RecordOptions().min_elements(2));
    TRY(r.required<Json>("original"));
    TRY(r.required<Json>("owned"));
    return r.optional<std::string>("pending");
  };
  // The outer value is the successful read and the inner one the optional field, which is empty
  // because the array ended before it.
  EXPECT_FALSE(read_text(R"([1, 2])", read_journal).value().has_value());
  EXPECT_EQ(read_text(R"([1, 2, "p"])", read_journal).value(), "p");
  EXPECT_EQ(read_text(R"([1])", read_journal).error().text,
            "invalid length 1, expected struct Journal with 3 elements");
  EXPECT_EQ(read_text(R"([1, 2, "p", 4])", read_journal).error().text,
            "invalid length 4, expected struct Journal with 3 elements");
  EXPECT_EQ(unknown_field("x", {}), "unknown field `x`, there are no fields");
}

TEST(JsonRead, VectorsAndOptionals) {
  EXPECT_EQ(read<std::vector<std::string>>(parse(R"(["a","b"])").value()).value(),
            (std::vector<std::string>{"a", "b"}));
  // One bad element refuses the whole vector, with the element's own error text.
  EXPECT_EQ(read<std::vector<std::string>>(parse(R"(["a",1])").value()).error().text,
            "invalid type: integer `1`, expected a string");
  using Map = std::map<std::string, std::uint8_t, std::less<>>;
  EXPECT_EQ(read<Map>(parse(R"({"b":2,"a":1})").value()).value(), (Map{{"a", 1}, {"b", 2}}));
  EXPECT_EQ(read<Map>(parse(R"({"a":300})").value()).error().text,
            "invalid value: integer `300`, expected u8");
  EXPECT_EQ(read<Map>(parse("[]").value()).error().text, "invalid type: sequence, expected a map");
  EXPECT_FALSE(read<std::optional<std::uint16_t>>(Json(nullptr)).value().has_value());
  // Json(7) holds a signed integer, unlike a parsed 7, and is still accepted for an unsigned
  // target because only the range matters.
  EXPECT_EQ(read<std::optional<std::uint16_t>>(Json(7)).value(), 7);
}

}  // namespace
}  // namespace base::json
