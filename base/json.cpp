/*
 * Reads JSON text into values, writes values back as text, compares them and words the errors of a
 * mismatch. Parsing tries a fast reader first and falls back to nlohmann's with a callback that
 * adds the depth and duplicate-key rules. Writing replaces references to shared members by their
 * stored text, found through one registry for the whole process that a mutex guards; the members
 * must stay alive until the writing is done. RecordReader sorts a record's values by field once,
 * keeps its first error and answers later reads from that.
 */
#include "base/json.h"

#include <limits>
#include <mutex>
#include <stdexcept>
#include <unordered_map>
#include <optional>
#include <set>

#include <fmt/format.h>

namespace base::json {

namespace {

// Raised from inside the parse callback to stop the parser at the first refused input.
struct Refused {
  std::string text;
};

// Unsigned values are tested first because those above the signed maximum would come out negative:
// 18446744073709551615 would read "-1". The caller passes integers only.
std::string integer_text(const Json& v) {
  if (v.is_number_unsigned()) return fmt::format("{}", v.get<std::uint64_t>());
  return fmt::format("{}", v.get<std::int64_t>());
}

std::string float_text(double d) {
  // The letter n in the set below also leaves "nan" and "inf" without a ".0".
  std::string s = fmt::format("{}", d);
  // Keep a float recognisable as one: 2.0 reads "2.0", never "2".
  if (s.find_first_of(".eEn") == std::string::npos) s += ".0";
  return s;
}

// nlohmann prefixes its texts with "[json.exception.parse_error.101] "; the reader's texts do not.
std::string strip_exception_id(std::string what) {
  // Erases through the "] ", so "[json.exception.parse_error.101] parse error" becomes "parse
  // error". A text without such a prefix is returned unchanged.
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

// The common documents (objects, arrays, strings with the short escapes, integers, literals)
// read in one pass that copies each run of plain characters at once; nlohmann's reader takes
// several calls per character, which shows on answers of a few hundred kilobytes. It gives up
// (nullopt) on anything else and on any fault, and the full reader then decides, so what is
// accepted, the values and the error texts are the full reader's own.
class PlainReader {
 public:
  // Keeps pointers into the text, which must outlive the reader. The view need not end in a zero
  // byte, so the position is compared with end_ before a byte is read.
  explicit PlainReader(std::string_view text) : p_(text.data()), end_(text.data() + text.size()) {}

  std::optional<Json> document() {
    Json value;
    skip_space();
    if (!read_value(value, 0)) return std::nullopt;
    skip_space();
    // Anything but white space after the value makes the fast pass give up, and the value read so
    // far is dropped.
    if (p_ != end_) return std::nullopt;
    return value;
  }

 private:
  // Well inside kMaxDepth, so a document the full reader refuses for depth never passes here.
  static constexpr int kDepthLimit = 64;

  void skip_space() {
    while (p_ != end_ && (*p_ == ' ' || *p_ == '\n' || *p_ == '\r' || *p_ == '\t')) ++p_;
  }

  bool literal(std::string_view word) {
    // The remaining length is checked first so the comparison stays inside the text. "truex"
    // matches here, but the caller then finds an x where a comma, a closing bracket or the end
    // must be.
    if (static_cast<std::size_t>(end_ - p_) < word.size() || std::string_view(p_, word.size()) != word) return false;
    p_ += word.size();
    return true;
  }

  // `depth` counts the containers already open around this value. The outermost one is read at
  // depth 1, so 64 nested levels pass and the 65th gives up.
  bool read_value(Json& out, int depth) {
    if (p_ == end_) return false;
    switch (*p_) {
      case '{': return read_object(out, depth + 1);
      case '[': return read_array(out, depth + 1);
      case '"': {
        std::string text;
        if (!read_string(text)) return false;
        out = std::move(text);
        return true;
      }
      // The value is set before the word is checked; that does no harm, since a false return
      // discards the whole document.
      case 't': out = true; return literal("true");
      case 'f': out = false; return literal("false");
      case 'n': out = nullptr; return literal("null");
      default: return read_integer(out);
    }
  }

  bool read_object(Json& out, int depth) {
    if (depth > kDepthLimit) return false;
    ++p_;
    out = Json::object();
    // Works on the underlying map directly, so one emplace both creates the slot and tells whether
    // the key was new.
    auto& members = out.get_ref<Json::object_t&>();
    skip_space();
    if (p_ != end_ && *p_ == '}') {
      ++p_;
      return true;
    }
    for (;;) {
      skip_space();
      std::string key;
      // A quote is required on each round, so a trailing comma as in {"a":1,} is not accepted.
      if (p_ == end_ || *p_ != '"' || !read_string(key)) return false;
      skip_space();
      if (p_ == end_ || *p_ != ':') return false;
      ++p_;
      skip_space();
      auto [slot, inserted] = members.emplace(std::move(key), Json());
      // A repeated key is left to the full reader, which words the error. Otherwise the value is
      // read straight into its slot, which stays in place while nested values are filled.
      if (!inserted || !read_value(slot->second, depth)) return false;
      skip_space();
      if (p_ == end_) return false;
      if (*p_ == '}') {
        ++p_;
        return true;
      }
      if (*p_++ != ',') return false;
    }
  }

  bool read_array(Json& out, int depth) {
    if (depth > kDepthLimit) return false;
    ++p_;
    out = Json::array();
    auto& items = out.get_ref<Json::array_t&>();
    skip_space();
    if (p_ != end_ && *p_ == ']') {
      ++p_;
      return true;
    }
    for (;;) {
      skip_space();
      // The new element is filled in place. Nested reads touch only that element, so the array
      // cannot move its storage under the reference. In "[1,]" the bracket after the comma fails
      // as a value.
      if (!read_value(items.emplace_back(), depth)) return false;
      skip_space();
      if (p_ == end_) return false;
      if (*p_ == ']') {
        ++p_;
        return true;
      }
      if (*p_++ != ',') return false;
    }
  }

  // True for bytes of the form 10xxxxxx, the trailing bytes of a UTF-8 sequence.
  static bool continuation(unsigned char c) { return (c & 0xC0) == 0x80; }

  // Length of the well-formed UTF-8 sequence at `p_` whose lead byte is 0x80 or above, or 0.
  std::size_t multibyte_length() const {
    const auto* u = reinterpret_cast<const unsigned char*>(p_);
    const std::size_t left = static_cast<std::size_t>(end_ - p_);
    const unsigned char lead = u[0];
    std::size_t length = 0;
    unsigned char low = 0x80, high = 0xBF;  // range of the second byte
    // The lead bytes C0 and C1 could only begin overlong forms, and those above F4 would exceed
    // U+10FFFF, so they fall through to 0.
    if (lead >= 0xC2 && lead <= 0xDF) {
      length = 2;
    } else if (lead >= 0xE0 && lead <= 0xEF) {
      length = 3;
      // The second byte is narrowed for four leads: E0 and F0 would otherwise allow overlong
      // forms, ED surrogates, and F4 values above U+10FFFF. ED A0 80, which would be U+D800, fails
      // because A0 is above 9F.
      if (lead == 0xE0) low = 0xA0;
      if (lead == 0xED) high = 0x9F;
    } else if (lead >= 0xF0 && lead <= 0xF4) {
      length = 4;
      if (lead == 0xF0) low = 0x90;
      if (lead == 0xF4) high = 0x8F;
    } else {
      return 0;
    }
    // The length is compared first, so u[1] and the bytes after it are read only when they lie
    // within the text.
    if (left < length || u[1] < low || u[1] > high) return 0;
    for (std::size_t i = 2; i < length; ++i) {
      if (!continuation(u[i])) return 0;
    }
    return length;
  }

  // Starts on the opening quote and ends just past the closing one. Plain bytes are copied a run
  // at a time and each escape adds one character: for ab\ncd it appends "ab", then a line feed,
  // then "cd".
  bool read_string(std::string& out) {
    ++p_;
    for (;;) {
      const char* run = p_;
      while (p_ != end_) {
        const auto c = static_cast<unsigned char>(*p_);
        if (c == '"' || c == '\\' || c < 0x20) break;
        if (c < 0x80) {
          ++p_;
          continue;
        }
        const std::size_t length = multibyte_length();
        if (length == 0) return false;
        p_ += length;
      }
      out.append(run, static_cast<std::size_t>(p_ - run));
      // The run ended at the end of the text or at a raw control character, and neither is allowed
      // inside a string.
      if (p_ == end_ || static_cast<unsigned char>(*p_) < 0x20) return false;
      if (*p_ == '"') {
        ++p_;
        return true;
      }
      // Steps over the backslash. A text that ends right there must be caught before the escape
      // letter is read.
      if (++p_ == end_) return false;
      switch (*p_++) {
        case '"': out += '"'; break;
        case '\\': out += '\\'; break;
        case '/': out += '/'; break;
        case 'b': out += '\b'; break;
        case 'f': out += '\f'; break;
        case 'n': out += '\n'; break;
        case 'r': out += '\r'; break;
        case 't': out += '\t'; break;
        default: return false;  // \u and anything else: the full reader
      }
    }
  }

  // -?(0|[1-9][0-9]*) that fits its 64-bit type; a fraction, an exponent or a larger value is left
  // to the full reader, which makes it a float.
  bool read_integer(Json& out) {
    // The caller has checked that a byte is present. This is also the default branch for unknown
    // characters, so anything that is not a digit after the optional sign is turned away just
    // below.
    const bool negative = *p_ == '-';
    if (negative) ++p_;
    if (p_ == end_ || *p_ < '0' || *p_ > '9') return false;
    std::uint64_t magnitude = 0;
    if (*p_ == '0') {
      ++p_;
    } else {
      while (p_ != end_ && *p_ >= '0' && *p_ <= '9') {
        const auto digit = static_cast<std::uint64_t>(*p_ - '0');
        // Tests before multiplying, so the sum cannot wrap. With 1844674407370955161 read so far,
        // a next digit 5 gives exactly the 64-bit maximum and passes, while a 6 lowers the bound
        // to 1844674407370955160 and gives up.
        if (magnitude > (std::numeric_limits<std::uint64_t>::max() - digit) / 10) return false;
        magnitude = magnitude * 10 + digit;
        ++p_;
      }
    }
    // Digits after a leading zero end up here too: "01" consumes the 0, sees the 1 and gives up.
    if (p_ != end_ && (*p_ == '.' || *p_ == 'e' || *p_ == 'E' || (*p_ >= '0' && *p_ <= '9'))) return false;
    if (!negative) {
      out = magnitude;
      return true;
    }
    // The lowest signed value has a magnitude one above the highest, 9223372036854775808. It
    // cannot be formed by negating a positive signed number without overflow, so it is chosen
    // separately.
    constexpr auto kMostNegative = static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max()) + 1;
    if (magnitude > kMostNegative) return false;
    out = magnitude == kMostNegative ? std::numeric_limits<std::int64_t>::min()
                                     : -static_cast<std::int64_t>(magnitude);
    return true;
  }

  const char* p_;
  const char* end_;
};

}  // namespace

Result<Json> parse(std::string_view text) {
  // One key set per open object, innermost last.
  std::vector<std::set<std::string, std::less<>>> open_objects;
  // Called by nlohmann as it parses. Returning true keeps each value; a refusal is thrown, because
  // returning false would only drop the value and parse on.
  auto callback = [&](int depth, Json::parse_event_t event, Json& parsed) -> bool {
    switch (event) {
      case Json::parse_event_t::object_start:
        // The outermost container has depth 0, so 128 nested levels pass and the 129th is refused.
        if (depth >= kMaxDepth) throw Refused{"recursion limit exceeded"};
        open_objects.emplace_back();
        break;
      case Json::parse_event_t::array_start:
        if (depth >= kMaxDepth) throw Refused{"recursion limit exceeded"};
        break;
      case Json::parse_event_t::object_end:
        // Matches the push at object_start, so back() is the innermost open object whenever a key
        // arrives. Arrays have no keys and push nothing.
        open_objects.pop_back();
        break;
      case Json::parse_event_t::key: {
        const auto& key = parsed.get_ref<const std::string&>();
        // nlohmann itself accepts a repeated key, so this set is what makes it an error. The same
        // key in different objects is fine, as each has its own set.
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
  if (auto plain = PlainReader(text).document()) return std::move(*plain);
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
std::string dump(const OrderedJson& value) {
  return value.dump(-1, ' ', false, OrderedJson::error_handler_t::replace);
}

namespace {

// Counts what the serializer writes and keeps none of it.
class CountingOutput final : public nlohmann::detail::output_adapter_protocol<char> {
 public:
  // Keeps a reference to the caller's counter, which must outlive the serializer that writes here.
  explicit CountingOutput(std::size_t& count) : count_(count) {}
  void write_character(char) override { ++count_; }
  void write_characters(const char*, std::size_t length) override { count_ += length; }

 private:
  std::size_t& count_;
};

// The subtype that marks a binary value as a SharedMember reference (its bytes are the id).
constexpr std::uint8_t kSharedMemberSubtype = 0xc5;

// Maps ids to live members. The pointers are weak, so being listed keeps no member alive. Ids only
// count upwards, so an old reference does not come to name a newer member.
struct SharedRegistry {
  std::mutex lock;
  std::uint64_t next = 1;
  std::unordered_map<std::uint64_t, std::weak_ptr<const SharedMember>> members;
};

SharedRegistry& shared_registry() {
  static SharedRegistry registry;
  return registry;
}

// Looks at the direct members of an object only. A reference nested deeper is not found, and
// nlohmann would write it as an ordinary binary value.
bool has_shared_member(const Json& value) {
  if (!value.is_object()) return false;
  for (const auto& member : value) {
    if (member.is_binary() && member.get_binary().has_subtype() && member.get_binary().subtype() == kSharedMemberSubtype)
      return true;
  }
  return false;
}

// Writes `value` as nlohmann's serializer does, with the text of each shared member in place of
// its reference. The serializer writes an object member as indentation, the quoted key, ": " (or
// ":" when compact) and the value; the top-level object is written here the same way.
void write_document(const nlohmann::detail::output_adapter_t<char>& out, const Json& value, int indent,
                    Json::error_handler_t errors) {
  // The serializer and the direct writes below share one output, so the pieces land in the order
  // they are issued.
  nlohmann::detail::serializer<Json> writer(out, ' ', errors);
  const bool pretty = indent >= 0;
  const unsigned step = pretty ? static_cast<unsigned>(indent) : 0u;
  if (!has_shared_member(value)) {
    writer.dump(value, pretty, false, step);
    return;
  }
  const std::string pad(step, ' ');
  out->write_characters(pretty ? "{\n" : "{", pretty ? 2 : 1);
  // Members still to write, which decides the commas: three members get two. The object is not
  // empty here, since it holds at least one reference.
  std::size_t left = value.size();
  for (auto it = value.begin(); it != value.end(); ++it) {
    if (pretty) out->write_characters(pad.data(), pad.size());
    // The key goes through the serializer as a string value, so it gets the same escaping and
    // error handling as any other string.
    writer.dump(Json(it.key()), false, false, 0);
    out->write_characters(pretty ? ": " : ":", pretty ? 2 : 1);
    if (auto shared = referenced_member(it.value())) {
      // The stored indented text fits a step of 2 only. Another step, such as 4, gives null here,
      // and the value is parsed again and written with that step.
      const std::string* text = pretty ? (step == 2 ? &shared->indented() : nullptr) : &shared->compact();
      if (text) {
        out->write_characters(text->data(), text->size());
      } else {
        writer.dump(shared->value(), true, false, step, step);
      }
    } else {
      // The last argument is the current indentation: a member's value starts one step in, so its
      // nested lines are indented two steps.
      writer.dump(it.value(), pretty, false, step, step);
    }
    if (--left > 0) out->write_characters(pretty ? ",\n" : ",", pretty ? 2 : 1);
  }
  out->write_characters(pretty ? "\n}" : "}", pretty ? 2 : 1);
}

}  // namespace

// Writes both texts once and keeps no value. The id is not set here; make() assigns it after
// construction.
SharedMember::SharedMember(Key, Json value) {
  nlohmann::detail::serializer<Json> compact(nlohmann::detail::output_adapter<char, std::string>(compact_), ' ',
                                             Json::error_handler_t::strict);
  compact.dump(value, false, false, 0);
  nlohmann::detail::serializer<Json> indented(nlohmann::detail::output_adapter<char, std::string>(indented_), ' ',
                                              Json::error_handler_t::strict);
  // Starts at an indentation of 2, as if already inside the top-level object. For {"a":1} the
  // inner line gets four spaces and the closing brace two.
  indented.dump(value, true, false, 2, 2);
  compact_.shrink_to_fit();
  indented_.shrink_to_fit();
}

Json SharedMember::value() const { return Json::parse(compact_); }

std::shared_ptr<const SharedMember> SharedMember::make(Json value) {
  // The texts are written before the lock is taken, so a large value does not hold up other users
  // of the registry.
  auto member = std::make_shared<SharedMember>(Key{}, std::move(value));
  auto& registry = shared_registry();
  std::lock_guard lock(registry.lock);
  member->id_ = registry.next++;
  registry.members.emplace(member->id_, member);
  return member;
}

// Once the last owner is gone the weak pointer no longer locks, so a lookup that comes before this
// erase throws rather than returning a dying member.
SharedMember::~SharedMember() {
  auto& registry = shared_registry();
  std::lock_guard lock(registry.lock);
  registry.members.erase(id_);
}

Json SharedMember::reference() const {
  std::vector<std::uint8_t> bytes(sizeof id_);
  // Lowest byte first, whatever the machine's own order: id 258 gives 02 01 and then six zeros.
  // referenced_member() must read them in the same order.
  for (std::size_t i = 0; i < bytes.size(); ++i) bytes[i] = static_cast<std::uint8_t>(id_ >> (8 * i));
  return Json::binary(std::move(bytes), kSharedMemberSubtype);
}

std::shared_ptr<const SharedMember> referenced_member(const Json& value) {
  if (!value.is_binary()) return nullptr;
  const auto& binary = value.get_binary();
  // Subtype and size must both match before the bytes are taken as an id. Other binary values are
  // simply no reference.
  if (!binary.has_subtype() || binary.subtype() != kSharedMemberSubtype || binary.size() != sizeof(std::uint64_t))
    return nullptr;
  std::uint64_t id = 0;
  for (std::size_t i = 0; i < binary.size(); ++i) id |= static_cast<std::uint64_t>(binary[i]) << (8 * i);
  auto& registry = shared_registry();
  // ~SharedMember takes this same non-recursive mutex, so the last owner of a member must not be
  // released while it is held.
  std::lock_guard lock(registry.lock);
  auto found = registry.members.find(id);
  // Locking the weak pointer gives the caller a share of its own, which keeps the text alive after
  // the mutex is released.
  auto member = found == registry.members.end() ? nullptr : found->second.lock();
  if (!member) throw std::logic_error("a document refers to a shared member that is gone");
  return member;
}

std::string dump(const Json& value) {
  if (!has_shared_member(value)) return value.dump(-1, ' ', false, Json::error_handler_t::replace);
  std::string out;
  write_document(nlohmann::detail::output_adapter<char, std::string>(out), value, -1, Json::error_handler_t::replace);
  return out;
}

void dump_into(std::string& out, const Json& value, int indent, std::size_t expected) {
  // Strict handling can throw midway, and `out` then holds only the part written so far.
  out.clear();
  out.reserve(expected);
  write_document(nlohmann::detail::output_adapter<char, std::string>(out), value, indent, Json::error_handler_t::strict);
}

std::size_t compact_size(const Json& value) {
  std::size_t count = 0;
  // Uses the same writer, indentation and error handling as dump(), so the count equals the length
  // of its text. These must be changed together.
  write_document(std::make_shared<CountingOutput>(count), value, -1, Json::error_handler_t::replace);
  return count;
}

std::string dump_pretty(const Json& value) {
  if (!has_shared_member(value)) return value.dump(2, ' ', false, Json::error_handler_t::replace);
  std::string out;
  write_document(nlohmann::detail::output_adapter<char, std::string>(out), value, 2, Json::error_handler_t::replace);
  return out;
}

std::string dump_pretty(const OrderedJson& value) {
  return value.dump(2, ' ', false, OrderedJson::error_handler_t::replace);
}

// The pointer leads into `object` and is good only while that member exists.
const Json* member(const Json& object, std::string_view key) {
  if (!object.is_object()) return nullptr;
  auto it = object.find(key);
  return it == object.end() ? nullptr : &*it;
}

namespace {

// A value against a shared member, which keeps its text and no value: the compact texts are compared
// first (the same text is the same value), and only texts that differ are settled by parsing the
// member again (-0.0 against 0.0, or text the writer had to replace).
bool same_as_member(const Json& value, const SharedMember& member) {
  // A bare reference is excluded because dump() expands references only inside an object. It is
  // resolved by the call below instead, and that ends because a value parsed from text holds no
  // references.
  if (!referenced_member(value) && dump(value) == member.compact()) return true;
  return same_value(value, member.value());
}

}  // namespace

// References are resolved first, then numbers, and only then are the types compared. The order
// matters because nlohmann gives signed and unsigned integers different types.
bool same_value(const Json& a, const Json& b) {
  if (auto shared = referenced_member(a)) {
    // Two references to the same live member are equal without looking at any text.
    if (referenced_member(b) == shared) return true;
    return same_as_member(b, *shared);
  }
  if (auto shared = referenced_member(b)) return same_as_member(a, *shared);
  if (a.is_number_float() || b.is_number_float()) {
    return a.is_number_float() && b.is_number_float() && a.get<double>() == b.get<double>();
  }
  // A signed 5 equals an unsigned 5, as both are compared as unsigned. -1 and 18446744073709551615
  // share one bit pattern, so the signs are compared before any conversion.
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
    // One end check serves both iterators because the sizes were found equal above.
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
      // Dumping adds the quotes and escapes, and replaces invalid UTF-8 so that wording an error
      // does not itself throw.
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

std::string invalid_args(std::string_view key, std::string_view command, std::string_view reason) {
  return fmt::format("invalid args `{}` for command `{}`: {}", key, command, reason);
}

std::string unknown_variant(std::string_view variant, const std::vector<std::string_view>& allowed) {
  return fmt::format("unknown variant `{}`, {}", variant, expected_names(allowed, "variants"));
}

std::string unknown_field(std::string_view field, const std::vector<std::string_view>& allowed) {
  return fmt::format("unknown field `{}`, {}", field, expected_names(allowed, "fields"));
}

// values_ runs parallel to fields_, with null for an absent field. It takes its size from fields_,
// not from the parameter, which has been moved from by then.
RecordReader::RecordReader(const Json& value, std::string what, std::vector<std::string_view> fields,
                           RecordOptions options)
    : fields_(std::move(fields)), values_(fields_.size(), nullptr) {
  if (value.is_array()) {
    // With three fields and a minimum of 2, arrays of two or three values pass. The error text
    // names the full three either way.
    const std::size_t min = options.min_elements_ == 0 ? fields_.size() : options.min_elements_;
    if (value.size() < min || value.size() > fields_.size()) {
      status_ = fail(invalid_length(value.size(), fmt::format("{} with {} elements", what, fields_.size())));
      return;
    }
    // Values are matched by position, and trailing fields that were left out keep their null
    // pointer.
    for (std::size_t i = 0; i < value.size(); ++i) values_[i] = &value[i];
    return;
  }
  if (!value.is_object()) {
    status_ = fail(invalid_type(value, what));
    return;
  }
  for (const auto& [key, member] : value.items()) {
    std::string_view name = key;
    // Replaces an alias by its field's name, while `key` keeps the spelling of the document for
    // the unknown-field text.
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
    // Reached when a field comes under two names, as {"id":1,"ident":2} would with "ident" an
    // alias of "id". A JSON null still counts as given, since its pointer is not null.
    if (values_[index] != nullptr) {
      status_ = fail(duplicate_field(name));
      return;
    }
    // The loop's reference leads to the element in the document itself, so the pointer stays good
    // after the loop.
    values_[index] = &member;
  }
}

const Json* RecordReader::find(std::string_view field) const {
  // A linear search over the declared names. An undeclared name gives null just as an absent field
  // does.
  for (std::size_t i = 0; i < fields_.size(); ++i) {
    if (fields_[i] == field) return values_[i];
  }
  return nullptr;
}

// Reports the record's own error first, then a missing field, a wrong type and an unknown name.
// The index follows the order of `allowed`: "b" in {"a", "b"} answers 1, so reordering that list
// changes the answers.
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
