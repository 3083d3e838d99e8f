// Which release counts as newer and where a package may come from.
#include <gtest/gtest.h>

#include "base/url.h"
#include "updates/download_url.h"
#include "updates/semver.h"

namespace updates {
namespace {

TEST(VersionOrder, ComparesParsedVersionsNeverText) {
  struct Case {
    const char* a;
    const char* b;
    int order;  // sign of a compared with b
  };
  const Case cases[] = {
      {"3.0.10", "3.0.9", 1},          // as text "3.0.10" < "3.0.9"
      {"10.0.0", "9.9.9", 1},
      {"3.0.4", "3.0.3", 1},
      {"3.0.3", "3.0.3", 0},
      {"3.0.2", "3.0.3", -1},
      {"3.0.4-beta", "3.0.3", 1},
      {"3.0.4-beta.1", "3.0.3", 1},
      {"3.0.3-rc.1", "3.0.3", -1},     // a pre-release ranks below its release
      {"3.0.3-alpha.2", "3.0.3-alpha.10", -1},  // numeric identifiers by value
      {"3.0.3-alpha.1", "3.0.3-alpha.beta", -1}, // numeric below alphanumeric
      {"3.0.3-alpha", "3.0.3-alpha.1", -1},      // the shorter list lower
      {"3.0.3-Beta", "3.0.3-alpha", -1},         // ASCII order
      {"3.0.3+1", "3.0.3", 1},         // build metadata ranks above none
      {"3.0.3+2", "3.0.3+10", -1},
      {"3.0.3+01", "3.0.3+1", 1},      // equal values: the longer text higher
      {"3.0.3+1", "3.0.3+a", -1},      // all-digit before others
      {"3.0.3+a", "3.0.3+a.b", -1},
      {"18446744073709551615.0.0", "18446744073709551614.0.0", 1},
  };
  for (const Case& c : cases) {
    auto a = parse_semver(c.a);
    auto b = parse_semver(c.b);
    ASSERT_TRUE(a && b) << c.a << " " << c.b;
    const auto order = compare(*a, *b);
    const int sign = order == std::strong_ordering::less ? -1 : order == std::strong_ordering::greater ? 1 : 0;
    EXPECT_EQ(sign, c.order) << c.a << " vs " << c.b;
    EXPECT_EQ(is_newer(*a, *b), c.order > 0) << c.a << " vs " << c.b;
  }
}

TEST(VersionOrder, ParsesOnlySemanticVersions) {
  for (const char* bad : {"3.0", "3.0.3.1", "03.0.3", "3.0.x", "", "3.0.3-", "3.0.3+", "3.0.3-01", "3.0.3-a..b",
                          "v3.0.3", " 3.0.3", "3.0.3 ", "18446744073709551616.0.0", "3.0.3+a_b"}) {
    EXPECT_FALSE(parse_semver(bad)) << bad;
  }
  auto v = parse_semver("1.2.3-rc.1+build.05");
  ASSERT_TRUE(v);
  EXPECT_EQ(v->text(), "1.2.3-rc.1+build.05");
  EXPECT_EQ(parse_semver_lenient("vv3.0.4")->text(), "3.0.4");
  EXPECT_FALSE(parse_semver_lenient("v"));
  // Equal means every part, build metadata included.
  EXPECT_FALSE(*parse_semver("3.1.0") == *parse_semver("3.1.0+build"));
}

TEST(DownloadUrlRules, SignedPackagesComeOverHttpsFromANamedHostAndLinksMayBeHttp) {
  struct Case {
    const char* url;
    bool signed_ok;
    bool manual_ok;
  };
  const Case cases[] = {
      {"https://downloads.example.com/corvane-3.0.4.exe", true, true},
      {"http://downloads.example.com/corvane-3.0.4.exe", false, true},
      {"https://DOWNLOADS.Example.com/a", true, true},  // the parsed host is lower case
      {"https://203.0.113.7/a.exe", false, false},
      {"http://203.0.113.7/a.exe", false, false},
      {"https://[2001:db8::1]/a.exe", false, false},
      {"https://localhost/a.exe", false, false},
      {"http://localhost:8080/a.exe", false, false},
      {"https://printer.local/a.exe", false, false},
      // The root's trailing dot names the same local hosts.
      {"https://localhost./a.exe", false, false},
      {"http://localhost.:8080/a.exe", false, false},
      {"https://printer.local./a.exe", false, false},
      {"https://printer.local../a.exe", false, false},
      {"https://downloads.example.com./a.exe", true, true},
      {"https://user@downloads.example.com/a.exe", false, false},
      {"https://user:secret@downloads.example.com/a.exe", false, false},
      {"https://:secret@downloads.example.com/a.exe", false, false},
      {"ftp://downloads.example.com/a.exe", false, false},
      {"file:///C:/a.exe", false, false},
  };
  for (const Case& c : cases) {
    auto url = base::Url::parse(c.url);
    ASSERT_TRUE(url) << c.url;
    EXPECT_EQ(check_signed_download_url(*url), c.signed_ok) << c.url;
    EXPECT_EQ(check_manual_download_url(*url), c.manual_ok) << c.url;
  }
}

}  // namespace
}  // namespace updates
