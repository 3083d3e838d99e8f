/*
 * Decodes UTF-8 one step at a time and builds counting, repair, cutting, trimming and searching on
 * that. decode_one judges the bytes at the front of a view and reports how many belong to the
 * step; walk repeats it until the view is empty or its callback returns false, and the callers
 * keep their running state in captured locals. trim_start and trim_end call decode_one directly,
 * since they shrink the view from one end. The ASCII helpers work on single bytes and need no
 * decoding.
 */
#include "base/text.h"

namespace base::text {

Decoded decode_one(std::string_view s) {
  if (s.empty()) return {std::nullopt, 0};
  auto byte = [&](std::size_t i) { return static_cast<unsigned char>(s[i]); };
  unsigned char b0 = byte(0);
  if (b0 < 0x80) return {b0, 1};
  std::size_t need = 0;
  // Bounds for the next continuation byte. Some lead bytes narrow them for the second byte: E0
  // needs at least A0, because E0 80 to E0 9F would spell values below U+0800, which fit in two
  // bytes.
  unsigned char lo = 0x80;
  unsigned char hi = 0xBF;
  char32_t c = 0;
  // C0 and C1 are left out because they could only spell values below 0x80, which take one byte.
  if (b0 >= 0xC2 && b0 <= 0xDF) {
    need = 1;
    c = b0 & 0x1F;
  } else if (b0 >= 0xE0 && b0 <= 0xEF) {
    need = 2;
    c = b0 & 0x0F;
    if (b0 == 0xE0) lo = 0xA0;
    if (b0 == 0xED) hi = 0x9F;  // surrogates are not scalar values
  } else if (b0 >= 0xF0 && b0 <= 0xF4) {
    need = 3;
    c = b0 & 0x07;
    if (b0 == 0xF0) lo = 0x90;
    if (b0 == 0xF4) hi = 0x8F;  // nothing past U+10FFFF
  } else {
    return {std::nullopt, 1};
  }
  for (std::size_t i = 1; i <= need; ++i) {
    if (i >= s.size()) return {std::nullopt, i};
    unsigned char b = byte(i);
    // The offending byte is not counted, so the next step starts on it: E5 B2 61 gives length 2,
    // then 'a'.
    if (b < lo || b > hi) return {std::nullopt, i};
    lo = 0x80;
    hi = 0xBF;
    // Each continuation byte adds six bits: E5 B2 9A goes 0x5, 0x172, 0x5C9A.
    c = (c << 6) | (b & 0x3F);
  }
  return {c, need + 1};
}

namespace {

// Calls f(scalar or nullopt, bytes) for each step over `s`; stops early when f returns false.
template <class F>
void walk(std::string_view s, F&& f) {
  while (!s.empty()) {
    Decoded d = decode_one(s);
    if (!f(d)) return;
    // decode_one returns a length of at least 1 for a non-empty view, so the loop ends.
    s.remove_prefix(d.length);
  }
}

}  // namespace

bool is_valid_utf8(std::string_view s) { return char_count(s).has_value(); }

std::optional<std::size_t> char_count(std::string_view s) {
  std::size_t n = 0;
  bool valid = true;
  walk(s, [&](const Decoded& d) {
    // The assignment's value is false, so it records the failure and stops the walk at once.
    if (!d.scalar) return valid = false;
    ++n;
    return true;
  });
  if (!valid) return std::nullopt;
  return n;
}

void append_utf8(std::string& out, char32_t c) {
  if ((c >= 0xD800 && c <= 0xDFFF) || c > 0x10FFFF) c = kReplacement;
  if (c < 0x80) {
    out += static_cast<char>(c);
  } else if (c < 0x800) {
    out += static_cast<char>(0xC0 | (c >> 6));
    out += static_cast<char>(0x80 | (c & 0x3F));
  } else if (c < 0x10000) {
    out += static_cast<char>(0xE0 | (c >> 12));
    out += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (c & 0x3F));
  } else {
    out += static_cast<char>(0xF0 | (c >> 18));
    out += static_cast<char>(0x80 | ((c >> 12) & 0x3F));
    out += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (c & 0x3F));
  }
}

std::string lossy_utf8(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  // walk passes lengths but not positions, so rest advances in step with it to find the bytes to
  // copy.
  std::string_view rest = s;
  walk(s, [&](const Decoded& d) {
    if (d.scalar) {
      out.append(rest.substr(0, d.length));
    } else {
      append_utf8(out, kReplacement);
    }
    rest.remove_prefix(d.length);
    return true;
  });
  return out;
}

std::string_view first_chars(std::string_view s, std::size_t n) {
  std::size_t bytes = 0;
  std::size_t count = 0;
  walk(s, [&](const Decoded& d) {
    if (count == n) return false;
    ++count;
    bytes += d.length;
    return true;
  });
  return s.substr(0, bytes);
}

bool is_white_space(char32_t c) {
  switch (c) {
    case 0x09: case 0x0A: case 0x0B: case 0x0C: case 0x0D: case 0x20: case 0x85: case 0xA0:
    case 0x1680: case 0x2028: case 0x2029: case 0x202F: case 0x205F: case 0x3000:
      return true;
    default:
      return c >= 0x2000 && c <= 0x200A;
  }
}

std::string_view trim_start(std::string_view s) {
  while (!s.empty()) {
    Decoded d = decode_one(s);
    if (!d.scalar || !is_white_space(*d.scalar)) break;
    s.remove_prefix(d.length);
  }
  return s;
}

std::string_view trim_end(std::string_view s) {
  while (!s.empty()) {
    // Step back to the start of the last sequence: at most three continuation bytes.
    std::size_t start = s.size() - 1;
    while (start > 0 && s.size() - start < 4 && (static_cast<unsigned char>(s[start]) & 0xC0) == 0x80) {
      --start;
    }
    Decoded d = decode_one(s.substr(start));
    // The decoded sequence must reach the end of the view. For a space followed by a stray 80,
    // start lands on the space with length 1 of 2, and trimming stops there.
    if (!d.scalar || start + d.length != s.size() || !is_white_space(*d.scalar)) break;
    s.remove_suffix(d.length);
  }
  return s;
}

std::string_view trim(std::string_view s) { return trim_end(trim_start(s)); }

bool has_white_space(std::string_view s) {
  bool found = false;
  walk(s, [&](const Decoded& d) {
    found = d.scalar && is_white_space(*d.scalar);
    return !found;
  });
  return found;
}

bool has_control(std::string_view s) {
  bool found = false;
  walk(s, [&](const Decoded& d) {
    found = d.scalar && is_control(*d.scalar);
    return !found;
  });
  return found;
}

std::string ascii_lower(std::string_view s) {
  std::string out(s);
  for (char& c : out) c = ascii_lower(c);
  return out;
}

std::string ascii_upper(std::string_view s) {
  std::string out(s);
  for (char& c : out) c = ascii_upper(c);
  return out;
}

bool equals_ignore_ascii_case(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    if (ascii_lower(a[i]) != ascii_lower(b[i])) return false;
  }
  return true;
}

bool starts_with_ignore_ascii_case(std::string_view s, std::string_view prefix) {
  return s.size() >= prefix.size() && equals_ignore_ascii_case(s.substr(0, prefix.size()), prefix);
}

bool is_ascii_digits(std::string_view s) {
  if (s.empty()) return false;
  for (char c : s) {
    if (!is_ascii_digit(c)) return false;
  }
  return true;
}

}  // namespace base::text
