#pragma once
// Text helpers over UTF-8. Characters are Unicode scalar values; bytes that are not well-formed
// UTF-8 are never silently counted as characters: each function says what it does with them.
#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

namespace base::text {

inline constexpr char32_t kReplacement = 0xFFFD;

// One decoding step: the scalar value at the front of `s` and the bytes it used, or, for an
// ill-formed sequence, nullopt with the length of its maximal ill-formed prefix (at least 1), the
// unit that one U+FFFD replaces.
struct Decoded {
  std::optional<char32_t> scalar;
  std::size_t length = 0;
};
Decoded decode_one(std::string_view s);

bool is_valid_utf8(std::string_view s);

// Number of scalar values; nullopt when `s` is not valid UTF-8.
std::optional<std::size_t> char_count(std::string_view s);

// `s` with every ill-formed sequence replaced by U+FFFD.
std::string lossy_utf8(std::string_view s);

// The first `n` scalar values of `s` (all of it when shorter). An ill-formed sequence counts as
// one character and is kept as it stands.
std::string_view first_chars(std::string_view s, std::size_t n);

// Appends the UTF-8 form of a scalar value (surrogates and values past U+10FFFF become U+FFFD).
void append_utf8(std::string& out, char32_t c);

// Unicode White_Space (tab to carriage return, space, NEL, NBSP, U+1680, U+2000-U+200A, U+2028,
// U+2029, U+202F, U+205F, U+3000).
bool is_white_space(char32_t c);
// Removes White_Space from both ends; an ill-formed byte is not white space and stops the trim.
std::string_view trim(std::string_view s);
std::string_view trim_start(std::string_view s);
std::string_view trim_end(std::string_view s);
// True when any character of `s` is White_Space.
bool has_white_space(std::string_view s);

// C0 and C1 controls: U+0000-U+001F and U+007F-U+009F.
constexpr bool is_control(char32_t c) { return c < 0x20 || (c >= 0x7F && c <= 0x9F); }
// True when `s` holds a control character. Ill-formed bytes are not controls; callers that must
// refuse them check is_valid_utf8 as well.
bool has_control(std::string_view s);

// Unicode letters (the Alphabetic property), numbers (general categories Nd, Nl, No), and either.
bool is_alphabetic(char32_t c);
bool is_numeric(char32_t c);
bool is_alphanumeric(char32_t c);

// ASCII-only case mapping: other bytes, UTF-8 sequences included, are left unchanged.
constexpr char ascii_lower(char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c + 32) : c; }
constexpr char ascii_upper(char c) { return (c >= 'a' && c <= 'z') ? static_cast<char>(c - 32) : c; }
std::string ascii_lower(std::string_view s);
std::string ascii_upper(std::string_view s);
bool equals_ignore_ascii_case(std::string_view a, std::string_view b);
bool starts_with_ignore_ascii_case(std::string_view s, std::string_view prefix);

constexpr bool is_ascii_digit(char c) { return c >= '0' && c <= '9'; }
constexpr bool is_ascii_alpha(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }
constexpr bool is_ascii_alphanumeric(char c) { return is_ascii_digit(c) || is_ascii_alpha(c); }
// Non-empty and made only of the ASCII digits 0-9.
bool is_ascii_digits(std::string_view s);

}  // namespace base::text
