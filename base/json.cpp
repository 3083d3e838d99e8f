#include "base/json.h"

#include <set>

#include <fmt/format.h>

namespace base::json {

namespace {

// Raised from inside the parse callback to stop the parser at the first refused input.
struct Refused {
  std::string text;
};

std::string integer_text(const Json& v) {
  if (v.is_number_unsigned()) return fmt::format("{}", v.get<std::uint64_t>());
  return fmt::format("{}", v.get<std::int64_t>());
}

std::string float_text(double d) {
  std::string s = fmt::format("{}", d);
  // Keep a float recognisable as one: 2.0 reads "2.0", never "2".
  if (s.find_first_of(".eEn") == std::string::npos) s += ".0";
  return s;
}

// nlohmann prefixes its texts with "[json.exception.parse_error.101] "; the reader's texts do not.
std::string strip_exception_id(std::string what) {
  if (!what.empty() && what.front() == '[') {
    auto end = what.find("] ");
    if (end != std::string::npos) what.erase(0, end + 2);
  }
  return what;
}

// "expected one of `a`, `b`", "expected `a`" or "there are no {kind}".
std::string expected_names(const std::vector<std::string_view>& names, std::string_view kind) {
  if (names.empty()) return fmt::format("there are no {}", kind);
  if (names.size() == 1) return fmt::format("expected `{}`", names.front());
  std::string text = "expected one of ";
  for (std::size_t i = 0; i < names.size(); ++i) {
    if (i > 0) text += ", ";
    text += fmt::format("`{}`", names[i]);
  }
  return text;
}

}  // namespace

Result<Json> parse(std::string_view text) {
  // One key set per open object, innermost last.
  std::vector<std::set<std::string, std::less<>>> open_objects;
  auto callback = [&](int depth, Json::parse_event_t event, Json& parsed) -> bool {
    switch (event) {
      case Json::parse_event_t::object_start:
        if (depth >= kMaxDepth) throw Refused{"recursion limit exceeded"};
        open_objects.emplace_back();
        break;
      case Json::parse_event_t::array_start:
        if (depth >= kMaxDepth) throw Refused{"recursion limit exceeded"};
        break;
      case Json::parse_event_t::object_end:
        open_objects.pop_back();
        break;
      case Json::parse_event_t::key: {
        const auto& key = parsed.get_ref<const std::string&>();
        if (!open_objects.back().insert(key).second) throw Refused{duplicate_field(key)};
        break;
      }
      default:
        break;
    }
    return true;
  };
  // nlohmann skips a byte order mark; the reader takes it for what it is, a stray character.
  if (text.starts_with("\xEF\xBB\xBF")) return fail("expected value at line 1 column 1");
  try {
    return Json::parse(text.begin(), text.end(), callback, /*allow_exceptions=*/true,
                       /*ignore_comments=*/false);
  } catch (const Refused& r) {
    return fail(r.text);
  } catch (const Json::exception& e) {
    return fail(strip_exception_id(e.what()));
  }
}

// A string built in code may hold invalid UTF-8; it is written with U+FFFD in place of the bad
// bytes rather than throwing, since a parsed document can never hold one.
std::string dump(const Json& value) {
  return value.dump(-1, ' ', false, Json::error_handler_t::replace);
}

std::string dump(const OrderedJson& value) {
  return value.dump(-1, ' ', false, OrderedJson::error_handler_t::replace);
}

std::string dump_pretty(const Json& value) {
  return value.dump(2, ' ', false, Json::error_handler_t::replace);
}

std::string dump_pretty(const OrderedJson& value) {
  return value.dump(2, ' ', false, OrderedJson::error_handler_t::replace);
}

const Json* member(const Json& object, std::string_view key) {
  if (!object.is_object()) return nullptr;
  auto it = object.find(key);
  return it == object.end() ? nullptr : &*it;
}

bool same_value(const Json& a, const Json& b) {
  if (a.is_number_float() || b.is_number_float()) {
    return a.is_number_float() && b.is_number_float() && a.get<double>() == b.get<double>();
  }
  if (a.is_number() && b.is_number()) {
    // Both integers, possibly of different signedness.
    bool a_neg = a.is_number_integer() && !a.is_number_unsigned() && a.get<std::int64_t>() < 0;
    bool b_neg = b.is_number_integer() && !b.is_number_unsigned() && b.get<std::int64_t>() < 0;
    if (a_neg != b_neg) return false;
    if (a_neg) return a.get<std::int64_t>() == b.get<std::int64_t>();
    return a.get<std::uint64_t>() == b.get<std::uint64_t>();
  }
  if (a.type() != b.type()) return false;
  if (a.is_array()) {
    if (a.size() != b.size()) return false;
    for (std::size_t i = 0; i < a.size(); ++i) {
      if (!same_value(a[i], b[i])) return false;
    }
    return true;
  }
  if (a.is_object()) {
    if (a.size() != b.size()) return false;
    // Both maps are sorted by key, so members pair up in order.
    auto ia = a.begin();
    auto ib = b.begin();
    for (; ia != a.end(); ++ia, ++ib) {
      if (ia.key() != ib.key() || !same_value(ia.value(), ib.value())) return false;
    }
    return true;
  }
  return a == b;
}

std::string unexpected(const Json& v) {
  switch (v.type()) {
    case Json::value_t::null:
      return "null";
    case Json::value_t::boolean:
      return fmt::format("boolean `{}`", v.get<bool>());
    case Json::value_t::number_integer:
    case Json::value_t::number_unsigned:
      return fmt::format("integer `{}`", integer_text(v));
    case Json::value_t::number_float:
      return fmt::format("floating point `{}`", float_text(v.get<double>()));
    case Json::value_t::string:
      return "string " + v.dump(-1, ' ', false, Json::error_handler_t::replace);
    case Json::value_t::array:
      return "sequence";
    case Json::value_t::object:
      return "map";
    case Json::value_t::binary:
      return "byte array";
    case Json::value_t::discarded:
      break;
  }
  return "unit value";
}

std::string invalid_type(const Json& value, std::string_view expected) {
  return fmt::format("invalid type: {}, expected {}", unexpected(value), expected);
}

std::string invalid_value(const Json& value, std::string_view expected) {
  return fmt::format("invalid value: {}, expected {}", unexpected(value), expected);
}

std::string invalid_length(std::size_t length, std::string_view expected) {
  return fmt::format("invalid length {}, expected {}", length, expected);
}

std::string missing_field(std::string_view field) { return fmt::format("missing field `{}`", field); }

std::string duplicate_field(std::string_view field) {
  return fmt::format("duplicate field `{}`", field);
}

std::string unknown_variant(std::string_view variant, const std::vector<std::string_view>& allowed) {
  return fmt::format("unknown variant `{}`, {}", variant, expected_names(allowed, "variants"));
}

std::string unknown_field(std::string_view field, const std::vector<std::string_view>& allowed) {
  return fmt::format("unknown field `{}`, {}", field, expected_names(allowed, "fields"));
}

RecordReader::RecordReader(const Json& value, std::string what, std::vector<std::string_view> fields,
                           RecordOptions options)
    : fields_(std::move(fields)), values_(fields_.size(), nullptr) {
  if (value.is_array()) {
    const std::size_t min = options.min_elements_ == 0 ? fields_.size() : options.min_elements_;
    if (value.size() < min || value.size() > fields_.size()) {
      status_ = fail(invalid_length(value.size(), fmt::format("{} with {} elements", what, fields_.size())));
      return;
    }
    for (std::size_t i = 0; i < value.size(); ++i) values_[i] = &value[i];
    return;
  }
  if (!value.is_object()) {
    status_ = fail(invalid_type(value, what));
    return;
  }
  for (const auto& [key, member] : value.items()) {
    std::string_view name = key;
    for (const auto& [alias, field] : options.aliases_) {
      if (alias == key) name = field;
    }
    std::size_t index = 0;
    while (index < fields_.size() && fields_[index] != name) ++index;
    if (index == fields_.size()) {
      if (options.deny_unknown_) {
        status_ = fail(unknown_field(key, fields_));
        return;
      }
      continue;
    }
    if (values_[index] != nullptr) {
      status_ = fail(duplicate_field(name));
      return;
    }
    values_[index] = &member;
  }
}

const Json* RecordReader::find(std::string_view field) const {
  for (std::size_t i = 0; i < fields_.size(); ++i) {
    if (fields_[i] == field) return values_[i];
  }
  return nullptr;
}

Result<std::size_t> RecordReader::tag(std::string_view field,
                                      const std::vector<std::string_view>& allowed) const {
  TRY_STATUS(status_);
  const Json* v = find(field);
  if (v == nullptr) return fail(missing_field(field));
  if (!v->is_string()) return fail(invalid_type(*v, "variant identifier"));
  const auto& text = v->get_ref<const std::string&>();
  for (std::size_t i = 0; i < allowed.size(); ++i) {
    if (allowed[i] == text) return i;
  }
  return fail(unknown_variant(text, allowed));
}

}  // namespace base::json
