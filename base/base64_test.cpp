#include "base/base64.h"

#include <gtest/gtest.h>

namespace base {
namespace {

std::string text_of(const Result<Bytes>& r) {
  if (!r) return "error: " + r.error().text;
  return std::string(r->begin(), r->end());
}

TEST(Base64, StandardRoundTripsRfcVectors) {
  struct Case {
    const char* plain;
    const char* encoded;
  } cases[] = {{"", ""},         {"f", "Zg=="},         {"fo", "Zm8="},        {"foo", "Zm9v"},
               {"foob", "Zm9vYg=="}, {"fooba", "Zm9vYmE="}, {"foobar", "Zm9vYmFy"}};
  for (const auto& c : cases) {
    EXPECT_EQ(base64_encode(std::string_view(c.plain)), c.encoded);
    EXPECT_EQ(text_of(base64_decode(c.encoded)), c.plain);
  }
  // Every byte value survives, and the alphabet's last two symbols are "+" and "/".
  Bytes all;
  for (int i = 0; i < 256; ++i) all.push_back(static_cast<std::uint8_t>(i));
  EXPECT_EQ(base64_decode(base64_encode(all)).value(), all);
  EXPECT_EQ(base64_encode(Bytes{0xfb, 0xff}), "+/8=");
}

TEST(Base64, StandardRefusesNonCanonicalText) {
  for (const char* bad : {"Zg", "Zg=", "Zm8", "Zg===", "====", "Zm9v\n", " Zm9v", "Zm 9v", "Zh==",
                          "Zm9=", "Zm-_", "Z===", "Zg==Zg==", "=Zg=", "Zm9vY"}) {
    EXPECT_FALSE(base64_decode(bad).has_value()) << bad;
  }
}

TEST(Base64, UrlWithoutPaddingRefusesPaddingAndStandardSymbols) {
  EXPECT_EQ(base64url_encode(Bytes{0xfb, 0xff}), "-_8");
  EXPECT_EQ(base64url_encode(std::string_view("f")), "Zg");
  EXPECT_EQ(text_of(base64url_decode("Zm9vYg")), "foob");
  EXPECT_EQ(text_of(base64url_decode("")), "");
  EXPECT_EQ(base64url_decode("-_8").value(), (Bytes{0xfb, 0xff}));
  for (const char* bad : {"Zg==", "Zm8=", "+_8", "-/8", "Z", "Zh", "Zm9vY", "Zm9v\n"}) {
    EXPECT_FALSE(base64url_decode(bad).has_value()) << bad;
  }
  Bytes key(1120, 0xA5);
  auto encoded = base64url_encode(key);
  EXPECT_EQ(encoded.find_first_of("=+/"), std::string::npos);
  EXPECT_EQ(base64url_decode(encoded).value(), key);
}

TEST(Hex, LowercaseOutAndEitherCaseIn) {
  EXPECT_EQ(hex_encode(Bytes{0x00, 0xAB, 0x7f, 0xff}), "00ab7fff");
  EXPECT_EQ(hex_encode(std::string_view("")), "");
  EXPECT_EQ(hex_decode("00AB7fFf").value(), (Bytes{0x00, 0xAB, 0x7f, 0xff}));
  for (const char* bad : {"0", "0g", "g0", " 00", "0x00"}) {
    EXPECT_FALSE(hex_decode(bad).has_value()) << bad;
  }
}

}  // namespace
}  // namespace base
