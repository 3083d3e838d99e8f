/*
 * Runs each text through both parsers and, where one accepts it, compares the formatted bytes with
 * the expected system form. The table covers both families, shortened and mixed forms, and near
 * misses that must be refused.
 */
#include "platform/addresses.h"

#include <gtest/gtest.h>

namespace platform {
namespace {

using namespace std::string_view_literals;

TEST(Addresses, ParsesTheWholeTextAndWritesTheSystemsForm) {
  struct Case {
    std::string_view text;
    bool ipv4;
    bool ipv6;
    std::string canonical;  // empty: refused by both
  };
  const Case cases[] = {
      {"192.168.1.20", true, false, "192.168.1.20"},
      {"0.0.0.0", true, false, "0.0.0.0"},
      {"255.255.255.255", true, false, "255.255.255.255"},
      {"2001:DB8:0:0:0:0:0:5", false, true, "2001:db8::5"},
      {"::ffff:10.0.0.1", false, true, "::ffff:10.0.0.1"},
      {"::", false, true, "::"},
      // A NUL byte ends the text the system reads; the rest must not be dropped silently.
      {"1.2.3.4\0x"sv, false, false, ""},
      {"::1\0x"sv, false, false, ""},
      {"1.2.3.4\0"sv, false, false, ""},
      {"1.2.3.256", false, false, ""},
      {"1.2.3", false, false, ""},
      {" 1.2.3.4", false, false, ""},
      {"10.0.0.0/8", false, false, ""},
      {"fe80::1%eth0", false, false, ""},
      {"", false, false, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.text));
    const auto v4 = parse_ipv4(c.text);
    const auto v6 = parse_ipv6(c.text);
    EXPECT_EQ(v4.has_value(), c.ipv4);
    EXPECT_EQ(v6.has_value(), c.ipv6);
    if (v4) {
      EXPECT_EQ(format_ipv4(*v4), c.canonical);
    }
    if (v6) {
      EXPECT_EQ(format_ipv6(*v6), c.canonical);
    }
  }
  // Pins the byte order, which a round trip through text alone would not reveal.
  EXPECT_EQ(*parse_ipv4("10.1.2.3"), (Ipv4Bytes{10, 1, 2, 3}));
  EXPECT_EQ((*parse_ipv6("fc00::1"))[0], 0xfc);
}

}  // namespace
}  // namespace platform
