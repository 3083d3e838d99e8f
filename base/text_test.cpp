#include "base/text.h"

#ifdef _WIN32
#include "base/win32.h"
#endif

#include <gtest/gtest.h>

namespace base::text {
namespace {

TEST(Text, CharCountCountsScalarValuesAndRefusesBadUtf8) {
  struct Case {
    std::string s;
    std::optional<std::size_t> count;
  } cases[] = {
      {"", 0},
      {"abc", 3},
      {"\u5c9a\u5e06", 2},                 // 6 bytes, 2 characters
      {"\U0001F600x", 2},                  // four-byte sequence
      {std::string(40 * 3, '\0'), 120},    // NUL is a character
      {"a\xff", std::nullopt},
      {"\xc0\x80", std::nullopt},          // overlong NUL
      {"\xed\xa0\x80", std::nullopt},      // surrogate
      {"\xf4\x90\x80\x80", std::nullopt},  // past U+10FFFF
      {"\xe5\xb2", std::nullopt},          // truncated
  };
  for (const auto& c : cases) {
    EXPECT_EQ(char_count(c.s), c.count) << testing::PrintToString(c.s);
  }
  std::string forty;
  for (int i = 0; i < 40; ++i) forty += "\u5c9a";
  EXPECT_EQ(forty.size(), 120u);
  EXPECT_EQ(char_count(forty), 40u);
}

TEST(Text, LossyReplacesEachMaximalIllFormedPart) {
  EXPECT_EQ(lossy_utf8("ok"), "ok");
  EXPECT_EQ(lossy_utf8("a\xff" "b"), "a\uFFFD" "b");
  // A truncated three-byte sequence is one replacement; the next byte starts afresh.
  EXPECT_EQ(lossy_utf8("\xe5\xb2" "a"), "\uFFFD" "a");
  // Each byte of a surrogate encoding is its own ill-formed part.
  EXPECT_EQ(lossy_utf8("\xed\xa0\x80"), "\uFFFD\uFFFD\uFFFD");
  EXPECT_EQ(lossy_utf8("\xf0\x9f\x98"), "\uFFFD");
  EXPECT_TRUE(is_valid_utf8(lossy_utf8("\x80\x80\xc2")));
}

TEST(Text, FirstCharsCutsOnCharacterBoundaries) {
  EXPECT_EQ(first_chars("\u5c9a\u5e06ab", 3), "\u5c9a\u5e06a");
  EXPECT_EQ(first_chars("ab", 5), "ab");
  EXPECT_EQ(first_chars("ab", 0), "");
}

TEST(Text, TrimRemovesUnicodeWhiteSpaceOnly) {
  EXPECT_EQ(trim(" \t\r\n x y \u3000\u00a0\u2028"), "x y");
  EXPECT_EQ(trim("\u0085name\u205f"), "name");
  EXPECT_EQ(trim("   "), "");
  EXPECT_EQ(trim(""), "");
  // Zero-width space and BOM are not White_Space.
  EXPECT_EQ(trim("\u200bx\ufeff"), "\u200bx\ufeff");
  // An ill-formed byte is kept and stops the trim at that end.
  EXPECT_EQ(trim(" \xff "), "\xff");
  EXPECT_EQ(trim("\x80 x "), "\x80 x");
  EXPECT_EQ(trim_start("  a "), "a ");
  EXPECT_EQ(trim_end("  a "), "  a");
  EXPECT_TRUE(has_white_space("a\u3000b"));
  EXPECT_FALSE(has_white_space("a\u200bb"));
}

TEST(Text, ControlsAreC0AndC1) {
  for (char32_t c : {0x00, 0x0A, 0x1F, 0x7F, 0x85, 0x9F}) EXPECT_TRUE(is_control(c)) << static_cast<std::uint32_t>(c);
  for (char32_t c : {0x20, 0x7E, 0xA0, 0x2028}) EXPECT_FALSE(is_control(c)) << static_cast<std::uint32_t>(c);
  EXPECT_TRUE(has_control("name\n"));
  EXPECT_TRUE(has_control("na\u0085me"));  // NEL as UTF-8, not the byte 0x85
  EXPECT_TRUE(has_control(std::string("a\0b", 3)));
  EXPECT_FALSE(has_control("\u5c9a\u5e06 \u00a0"));
  EXPECT_FALSE(has_control("\x85"));  // a lone continuation byte is ill-formed, not NEL
}

TEST(Text, UnicodeLettersAndDigits) {
  for (char32_t c : {U'a', U'Z', U'\u5c9a', U'\u0416', U'\u00e9'}) {
    EXPECT_TRUE(is_alphabetic(c)) << static_cast<std::uint32_t>(c);
  }
  for (char32_t c : {U'0', U'\u0663'}) EXPECT_TRUE(is_numeric(c)) << static_cast<std::uint32_t>(c);
  for (char32_t c : {U' ', U'!', U'\U0001F600', U'\u3000', U'-'}) {
    EXPECT_FALSE(is_alphanumeric(c)) << static_cast<std::uint32_t>(c);
  }
  EXPECT_FALSE(is_numeric(U'a'));
}

TEST(Text, NumbersBeyondDigitsAndCharactersBeyondTheBasicPlane) {
#ifdef _WIN32
  if (base::win::running_under_wine()) {
    GTEST_SKIP() << "Wine: icu.dll: not shipped, so letter and other numbers and characters beyond the "
                    "Basic Multilingual Plane are not classified";
  }
#endif
  // A CJK extension B ideograph and a mathematical letter; a Roman numeral, a fraction and a
  // mathematical digit.
  for (char32_t c : {U'\U00020000', U'\U0001D400'}) EXPECT_TRUE(is_alphabetic(c)) << static_cast<std::uint32_t>(c);
  for (char32_t c : {U'\u2163', U'\u00bd', U'\U0001D7CE'}) EXPECT_TRUE(is_numeric(c)) << static_cast<std::uint32_t>(c);
}

TEST(Text, AsciiCaseLeavesOtherBytesAlone) {
  EXPECT_EQ(ascii_lower("AbC-\u00c4\u0416"), "abc-\u00c4\u0416");
  EXPECT_EQ(ascii_upper("abc\u00e4"), "ABC\u00e4");
  EXPECT_TRUE(equals_ignore_ascii_case("Plugin_Unavailable", "plugin_unavailable"));
  EXPECT_FALSE(equals_ignore_ascii_case("\u00c4", "\u00e4"));
  EXPECT_FALSE(equals_ignore_ascii_case("ab", "abc"));
  EXPECT_TRUE(starts_with_ignore_ascii_case("LoopBack0", "loopback"));
  EXPECT_FALSE(starts_with_ignore_ascii_case("lo", "loopback"));
  EXPECT_TRUE(is_ascii_digits("0123456789"));
  EXPECT_FALSE(is_ascii_digits(""));
  EXPECT_FALSE(is_ascii_digits("12a"));
  EXPECT_FALSE(is_ascii_digits("\u0663"));
}

TEST(Text, AppendUtf8RoundTripsThroughDecode) {
  for (char32_t c : {U'\0', U'\x7f', U'\x80', U'\u07ff', U'\u0800', U'\uffff', U'\U00010000', U'\U0010ffff'}) {
    std::string s;
    append_utf8(s, c);
    auto d = decode_one(s);
    ASSERT_TRUE(d.scalar.has_value()) << static_cast<std::uint32_t>(c);
    EXPECT_EQ(*d.scalar, c);
    EXPECT_EQ(d.length, s.size());
  }
  std::string s;
  append_utf8(s, 0xD800);
  EXPECT_EQ(s, "\uFFFD");
}

}  // namespace
}  // namespace base::text
