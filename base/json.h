#pragma once
// JSON vocabulary.
//
// Two kinds of documents:
//  - value documents (`Json`): objects keep their members in ascending byte order of the keys and
//    are compared as values with `same_value`, where an integer never equals a float;
//  - records with a fixed field order (`OrderedJson`): built by explicit writers, members written
//    in the order they were added.
//
// Reading is strict: `parse` refuses a key repeated within one object, trailing input and nesting
// deeper than kMaxDepth; `RecordReader` reads a record's fields with the reader's error texts
// ("missing field `x`", "invalid type: string \"x\", expected u16", ...).
#include <cstdint>
#include <functional>
#include <limits>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <vector>

#include <nlohmann/json.hpp>

#include "base/result.h"

namespace base::json {

using Json = nlohmann::json;
using OrderedJson = nlohmann::ordered_json;

// Nesting deeper than this is refused while parsing so that recursive walks stay bounded.
inline constexpr int kMaxDepth = 128;

// Parses one JSON value, optionally surrounded by white space. Refuses malformed text, a leading
// byte order mark, invalid UTF-8 inside strings, a key given twice in one object ("duplicate field `k`") and nesting deeper
// than kMaxDepth ("recursion limit exceeded"). Integers stay integers: "2" and "2.0" differ.
Result<Json> parse(std::string_view text);

// Compact text; object members in the document's order (sorted for Json). Invalid UTF-8 in a
// string built in code is written as U+FFFD.
std::string dump(const Json& value);
std::string dump(const OrderedJson& value);
// Two-space indentation, one member per line, no trailing newline.
std::string dump_pretty(const Json& value);
std::string dump_pretty(const OrderedJson& value);

// nlohmann's own compact (indent < 0) or indented text of a document built in code, written into
// `out` after reserving `expected` bytes, so a large document is not copied each time the text
// outgrows its buffer. Throws on invalid UTF-8, as Json::dump does.
void dump_into(std::string& out, const Json& value, int indent, std::size_t expected = 0);
// The length of `dump`: what a size limit on the compact text measures, without the text.
std::size_t compact_size(const Json& value);

// A large member value written once and shared by the documents that carry it unchanged (the
// built-in split lists in every connect's configuration). A document holds `reference()` in the
// member's place, a few bytes that no parsed text can give; `dump`, `dump_pretty`, `dump_into`
// and `compact_size` write the value's text there, and `same_value` compares the value. Only a
// member of the top-level object is written this way. The reference names the value while the
// object lives; a document that outlives it cannot be written. Only the two texts are kept: the
// parsed value of a large list costs several times its text for the life of the process, and
// the rare reader of the value (a comparison with another document) parses it again.
class SharedMember {
 public:
  // Throws on invalid UTF-8, as Json::dump does.
  static std::shared_ptr<const SharedMember> make(Json value);
  ~SharedMember();
  SharedMember(const SharedMember&) = delete;
  SharedMember& operator=(const SharedMember&) = delete;

  // The value, parsed again from the compact text.
  Json value() const;
  Json reference() const;
  // The compact text, and the text with two-space indentation as a member of the top-level object.
  const std::string& compact() const { return compact_; }
  const std::string& indented() const { return indented_; }

 private:
  struct Key {};

 public:
  SharedMember(Key, Json value);

 private:
  std::uint64_t id_;
  std::string compact_;
  std::string indented_;
};

// The shared member `value` refers to; nullptr when it is no reference. Throws when it refers to
// a member no longer alive.
std::shared_ptr<const SharedMember> referenced_member(const Json& value);

// The member `key` of an object, or nullptr when `object` is no object or has no such member.
const Json* member(const Json& object, std::string_view key);

// Value equality where an integer never equals a float (2 != 2.0), recursively; integers compare
// by mathematical value whatever their signedness.
bool same_value(const Json& a, const Json& b);

// How the reader names a value it did not expect: "string \"x\"", "integer `5`",
// "floating point `2.0`", "boolean `true`", "null", "map", "sequence".
std::string unexpected(const Json& value);

// "invalid type: {unexpected}, expected {expected}".
std::string invalid_type(const Json& value, std::string_view expected);

// "invalid value: {unexpected}, expected {expected}" (a value of the right type outside the range).
std::string invalid_value(const Json& value, std::string_view expected);

// "invalid length {n}, expected {expected}".
std::string invalid_length(std::size_t length, std::string_view expected);

std::string missing_field(std::string_view field);
std::string duplicate_field(std::string_view field);
// "unknown field `x`, expected one of `a`, `b`" ("expected `a`" for one, "there are no fields").
std::string unknown_field(std::string_view field, const std::vector<std::string_view>& allowed);

// The shell's refusal of a command's argument, before the command's body runs:
// "invalid args `{key}` for command `{command}`: {reason}".
std::string invalid_args(std::string_view key, std::string_view command, std::string_view reason);

// "unknown variant `v`, expected one of `a`, `b`" ("expected `a`" for one, "there are no
// variants" for none).
std::string unknown_variant(std::string_view variant, const std::vector<std::string_view>& allowed);

// ---- reading single values -------------------------------------------------------------------

// read<T>(value) converts a JSON value to T with the reader's texts. Supported T: bool,
// std::string, the integer types (range-checked, floats refused), double (integers accepted),
// Json (any value), std::vector<U>, std::map<std::string, U, std::less<>> and std::optional<U>
// (null or absent → nullopt) of those.
template <class T>
struct Reader;

template <class T>
Result<T> read(const Json& value) {
  return Reader<T>::read(value);
}

template <>
struct Reader<bool> {
  static Result<bool> read(const Json& v) {
    if (!v.is_boolean()) return fail(invalid_type(v, "a boolean"));
    return v.get<bool>();
  }
};

template <>
struct Reader<std::string> {
  static Result<std::string> read(const Json& v) {
    if (!v.is_string()) return fail(invalid_type(v, "a string"));
    return v.get<std::string>();
  }
};

template <>
struct Reader<double> {
  static Result<double> read(const Json& v) {
    if (!v.is_number()) return fail(invalid_type(v, "f64"));
    return v.get<double>();
  }
};

template <>
struct Reader<Json> {
  static Result<Json> read(const Json& v) { return v; }
};

namespace detail {
template <class T>
constexpr std::string_view integer_name() {
  if constexpr (std::is_same_v<T, std::uint8_t>) return "u8";
  else if constexpr (std::is_same_v<T, std::uint16_t>) return "u16";
  else if constexpr (std::is_same_v<T, std::uint32_t>) return "u32";
  else if constexpr (std::is_same_v<T, std::uint64_t>) return "u64";
  else if constexpr (std::is_same_v<T, std::int8_t>) return "i8";
  else if constexpr (std::is_same_v<T, std::int16_t>) return "i16";
  else if constexpr (std::is_same_v<T, std::int32_t>) return "i32";
  else if constexpr (std::is_same_v<T, std::int64_t>) return "i64";
  else static_assert(sizeof(T) == 0, "unsupported integer type");
}
}  // namespace detail

template <class T>
  requires(std::is_integral_v<T> && !std::is_same_v<T, bool>)
struct Reader<T> {
  static Result<T> read(const Json& v) {
    constexpr std::string_view name = detail::integer_name<T>();
    if (v.is_number_unsigned()) {
      auto u = v.get<std::uint64_t>();
      if (u > static_cast<std::uint64_t>(std::numeric_limits<T>::max())) {
        return fail(invalid_value(v, name));
      }
      return static_cast<T>(u);
    }
    if (v.is_number_integer()) {
      auto i = v.get<std::int64_t>();
      if constexpr (std::is_unsigned_v<T>) {
        if (i < 0 || static_cast<std::uint64_t>(i) > std::numeric_limits<T>::max()) {
          return fail(invalid_value(v, name));
        }
      } else {
        if (i < std::numeric_limits<T>::min() || i > std::numeric_limits<T>::max()) {
          return fail(invalid_value(v, name));
        }
      }
      return static_cast<T>(i);
    }
    return fail(invalid_type(v, name));
  }
};

template <class U>
struct Reader<std::vector<U>> {
  static Result<std::vector<U>> read(const Json& v) {
    if (!v.is_array()) return fail(invalid_type(v, "a sequence"));
    std::vector<U> out;
    out.reserve(v.size());
    for (const auto& item : v) out.push_back(TRY(Reader<U>::read(item)));
    return out;
  }
};

template <class U>
struct Reader<std::map<std::string, U, std::less<>>> {
  static Result<std::map<std::string, U, std::less<>>> read(const Json& v) {
    if (!v.is_object()) return fail(invalid_type(v, "a map"));
    std::map<std::string, U, std::less<>> out;
    for (const auto& [key, item] : v.items()) out.emplace(key, TRY(Reader<U>::read(item)));
    return out;
  }
};

template <class U>
struct Reader<std::optional<U>> {
  static Result<std::optional<U>> read(const Json& v) {
    if (v.is_null()) return std::optional<U>();
    return std::optional<U>(TRY(Reader<U>::read(v)));
  }
};

// ---- reading records -------------------------------------------------------------------------

// Reads one record given as an object, or as an array holding the field values in declared order.
// Unknown keys are skipped; a repeated key inside one object is refused by `parse` already, and a
// field given both under its name and under an alias is refused here.
//
//   RecordReader r(value, "struct Response", {"code", "message", "data"});
//   auto code = TRY(r.required<std::uint16_t>("code"));
//   auto data = TRY(r.optional<Json>("data"));  // absent or null → nullopt
//
// `what` names the record in texts ("invalid type: null, expected struct Response",
// "invalid length 2, expected struct Response with 3 elements"). The record's own error (wrong
// JSON type, wrong length, unknown field when refused) is answered by status() and by every read.
class RecordOptions {
 public:
  // The array form may leave out trailing fields down to `n` values.
  RecordOptions& min_elements(std::size_t n) {
    min_elements_ = n;
    return *this;
  }
  // `alias` is another name of `field`.
  RecordOptions& alias(std::string_view alias_name, std::string_view field) {
    aliases_.emplace_back(alias_name, field);
    return *this;
  }
  // Refuse keys that name no field: "unknown field `x`, expected one of `a`, `b`".
  RecordOptions& deny_unknown() {
    deny_unknown_ = true;
    return *this;
  }

 private:
  friend class RecordReader;
  std::size_t min_elements_ = 0;  // 0: every field
  std::vector<std::pair<std::string_view, std::string_view>> aliases_;
  bool deny_unknown_ = false;
};

class RecordReader {
 public:
  // `value` must outlive the reader, which keeps pointers into it.
  RecordReader(const Json& value, std::string what, std::vector<std::string_view> fields,
               RecordOptions options = {});
  RecordReader(Json&&, std::string, std::vector<std::string_view>, RecordOptions = {}) = delete;

  const Status& status() const { return status_; }

  // The field's value, or nullptr when it is absent (or the record itself is in error). The field
  // must be one of the declared ones.
  const Json* find(std::string_view field) const;

  template <class T>
  Result<T> required(std::string_view field) const {
    TRY_STATUS(status_);
    const Json* v = find(field);
    if (v == nullptr) return fail(missing_field(field));
    return Reader<T>::read(*v);
  }

  // With a reader of its own for nested records: Result<T> reader(const Json&).
  template <class F>
  auto required(std::string_view field, F&& reader) const -> decltype(reader(std::declval<const Json&>())) {
    TRY_STATUS(status_);
    const Json* v = find(field);
    if (v == nullptr) return fail(missing_field(field));
    return reader(*v);
  }

  // Absent and null both give nullopt.
  template <class T>
  Result<std::optional<T>> optional(std::string_view field) const {
    TRY_STATUS(status_);
    const Json* v = find(field);
    if (v == nullptr || v->is_null()) return std::optional<T>();
    return std::optional<T>(TRY(Reader<T>::read(*v)));
  }

  template <class F>
  auto optional(std::string_view field, F&& reader) const
      -> Result<std::optional<typename decltype(reader(std::declval<const Json&>()))::value_type>> {
    using T = typename decltype(reader(std::declval<const Json&>()))::value_type;
    TRY_STATUS(status_);
    const Json* v = find(field);
    if (v == nullptr || v->is_null()) return std::optional<T>();
    return std::optional<T>(TRY(reader(*v)));
  }

  // An optional field with a default for absent or null.
  template <class T>
  Result<T> optional_or(std::string_view field, T fallback) const {
    auto v = TRY(optional<T>(field));
    return v ? std::move(*v) : std::move(fallback);
  }

  // The tag of an internally tagged record: the field must be present and one of `allowed`.
  // Answers the index of the tag in `allowed`.
  Result<std::size_t> tag(std::string_view field, const std::vector<std::string_view>& allowed) const;

 private:
  std::vector<std::string_view> fields_;
  std::vector<const Json*> values_;  // by field index
  Status status_;
};

// Reads an array whose elements are records read by `reader`; "a sequence" on another type.
template <class F>
auto read_array(const Json& value, F&& reader)
    -> Result<std::vector<typename decltype(reader(std::declval<const Json&>()))::value_type>> {
  using T = typename decltype(reader(std::declval<const Json&>()))::value_type;
  if (!value.is_array()) return fail(invalid_type(value, "a sequence"));
  std::vector<T> out;
  out.reserve(value.size());
  for (const auto& item : value) out.push_back(TRY(reader(item)));
  return out;
}

// Parses `text` strictly and reads it with `reader`.
template <class F>
auto read_text(std::string_view text, F&& reader) -> decltype(reader(std::declval<const Json&>())) {
  auto doc = parse(text);
  if (!doc) return std::unexpected(std::move(doc).error());
  return reader(*doc);
}

}  // namespace base::json
