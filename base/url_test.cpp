/*
 * Checks Url::parse, the accessors and predicates, the change of scheme, normalize_domain and
 * percent_decode against fixed inputs. The accept and refuse tables both go through href_of, which
 * folds a parse result into one string, so a row needs just an input and the expected text. The
 * component tests call value() on inputs that must parse, then read the parts back. On Windows
 * base/win32.h is included too, for the Wine check in the last test.
 */
#include "base/url.h"

#ifdef _WIN32
#include "base/win32.h"
#endif

#include <gtest/gtest.h>

namespace base {
namespace {

// Both outcomes become one comparable string, so when a row that should parse is refused, the
// parser's own reason shows up in the failed comparison.
std::string href_of(std::string_view text) {
  auto url = Url::parse(text);
  return url ? url->href() : "error: " + url.error().text;
}

TEST(Url, ParsesAndSerialisesLikeTheStandard) {
  struct Case {
    // Literals are split as in "\xBC" "cher" because a hex escape takes every hex digit that
    // follows, and the c would be read as part of it.
    const char* in;
    const char* href;
  } cases[] = {
      {"HTTPS://Example.COM", "https://example.com/"},
      {"https://example.com:443/a", "https://example.com/a"},
      {"https://example.com:8443", "https://example.com:8443/"},
      {"http://example.com:80/", "http://example.com/"},
      {"  https://a.b/\tc\n  ", "https://a.b/c"},
      {"https:\\\\a.b\\c\\d", "https://a.b/c/d"},
      {"https:///a.b/x", "https://a.b/x"},
      {"https://a.b/x/./y/../z/..", "https://a.b/x/"},
      {"https://a.b/%2e%2E/q", "https://a.b/q"},
      {"https://a.b/a b<c>", "https://a.b/a%20b%3Cc%3E"},
      {"https://a.b/?q=1 2'#f g", "https://a.b/?q=1%202%27#f%20g"},
      {"https://a.b?", "https://a.b/?"},
      {"https://a.b#", "https://a.b/#"},
      {"https://u:p@a.b/", "https://u:p@a.b/"},
      {"https://u:@a.b/", "https://u@a.b/"},
      {"https://a.b:/", "https://a.b/"},
      {"https://0x7f.1/", "https://127.0.0.1/"},
      {"https://3232235777/", "https://192.168.1.1/"},
      {"https://0300.0250.1.1/", "https://192.168.1.1/"},
      {"https://[0:0::1]:8443/", "https://[::1]:8443/"},
      {"https://[2001:DB8:0:0:1:0:0:1]/", "https://[2001:db8::1:0:0:1]/"},
      {"https://[::ffff:1.2.3.4]/", "https://[::ffff:102:304]/"},
      {"https://b\xC3\xBC" "cher.example/", "https://xn--bcher-kva.example/"},
      {"https://Xn--Bcher-KVA.Example/", "https://xn--bcher-kva.example/"},
      {"https://EXAMPLE\xEF\xBC\x8E" "com/", "https://example.com/"},  // full-width dot
      {"https://%65xample.com/", "https://example.com/"},
      {"socks5h://127.0.0.1:1080", "socks5h://127.0.0.1:1080"},
      {"SOCKS5://Host:1080/", "socks5://Host:1080/"},
      {"mailto:a@b", "mailto:a@b"},
      {"wss://a.b/api/support/ws", "wss://a.b/api/support/ws"},
  };
  // A failed EXPECT_EQ does not end the loop, so one run reports every wrong row, and the streamed
  // input tells which one it was.
  for (const auto& c : cases) {
    EXPECT_EQ(href_of(c.in), c.href) << c.in;
  }
}

// The limits behind some rows: 65536 is one above the largest port, 256 one above the largest
// byte, and 09 counts as octal because of its leading zero but holds a digit octal lacks. A last
// label that is a number makes the whole host an IPv4 address, so 1.2.3.4.5 fails instead of
// passing as a domain.
TEST(Url, RefusesBadInput) {
  struct Case {
    const char* in;
    const char* error;
  } cases[] = {
      {"example.com", "relative URL without a base"},
      {"/path", "relative URL without a base"},
      {"", "relative URL without a base"},
      {"1http://a", "relative URL without a base"},
      {"https://", "empty host"},
      {"https://u@", "empty host"},
      {"https://:443", "empty host"},
      {"https://a.b:65536/", "invalid port number"},
      {"https://a.b:-1/", "invalid port number"},
      {"https://a.b:12a/", "invalid port number"},
      {"https://a b/", "invalid domain character"},
      {"https://a%20b/", "invalid domain character"},
      {"https://a<b/", "invalid domain character"},
      {"https://[::1/", "invalid IPv6 address"},
      {"https://[::g]/", "invalid IPv6 address"},
      {"https://[fe80::1%25eth0]/", "invalid IPv6 address"},
      {"https://256.1.1.1/", "invalid IPv4 address"},
      {"https://1.2.3.4.5/", "invalid IPv4 address"},
      {"https://1.2.3.09/", "invalid IPv4 address"},
      {"https://xn--a.com/", "invalid international domain name"},
      // The prefix in any letter case is checked as punycode, so the parser never accepts a host
      // whose own lower-case output it would refuse.
      {"http://xN--/", "invalid international domain name"},
      {"http://Xn--/", "invalid international domain name"},
      {"http://XN--a.com/", "invalid international domain name"},
      {"https://a\xff.com/", "invalid international domain name"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(href_of(c.in), std::string("error: ") + c.error) << c.in;
  }
  // The system's parser stops at a NUL byte; the literal is the whole text between the brackets.
  EXPECT_EQ(href_of(std::string_view("https://[::1\0x]/", 17)), "error: invalid IPv6 address");
}

TEST(Url, ComponentsAndPredicates) {
  auto u = Url::parse("https://user:pw@[::1]:8443/p?q#f").value();
  EXPECT_EQ(u.scheme(), "https");
  EXPECT_EQ(u.username(), "user");
  EXPECT_EQ(u.password(), "pw");
  // host() keeps the brackets, ready to be put back into a URL; host_unbracketed() gives the bare
  // address.
  EXPECT_EQ(u.host(), "[::1]");
  EXPECT_EQ(u.host_unbracketed(), "::1");
  EXPECT_EQ(u.host_kind(), Url::HostKind::kIpv6);
  EXPECT_EQ(u.port(), 8443);
  EXPECT_EQ(u.path(), "/p");
  EXPECT_EQ(u.query(), "q");
  EXPECT_EQ(u.fragment(), "f");
  EXPECT_EQ(u.origin(), "https://[::1]:8443");
  EXPECT_TRUE(u.has_credentials());
  EXPECT_FALSE(u.is_origin_only());

  // Each disqualifying part is seen by its own predicate.
  struct Case {
    const char* in;
    bool https, credentials, query, fragment, root, origin_only;
  } cases[] = {
      {"https://a.b", true, false, false, false, true, true},
      {"https://a.b:9/", true, false, false, false, true, true},
      {"http://a.b/", false, false, false, false, true, true},
      {"https://u@a.b/", true, true, false, false, true, false},
      {"https://:p@a.b/", true, true, false, false, true, false},
      {"https://a.b/?", true, false, true, false, true, false},
      {"https://a.b/#", true, false, false, true, true, false},
      {"https://a.b/x", true, false, false, false, false, false},
      {"https://a.b//", true, false, false, false, false, false},
      {"socks5://a.b:1080", false, false, false, false, true, true},
  };
  for (const auto& c : cases) {
    auto url = Url::parse(c.in).value();
    EXPECT_EQ(url.is_https(), c.https) << c.in;
    EXPECT_EQ(url.has_credentials(), c.credentials) << c.in;
    EXPECT_EQ(url.has_query(), c.query) << c.in;
    EXPECT_EQ(url.has_fragment(), c.fragment) << c.in;
    EXPECT_EQ(url.path_is_root(), c.root) << c.in;
    EXPECT_EQ(url.is_origin_only(), c.origin_only) << c.in;
  }
}

TEST(Url, PortsHostsAndSchemeChange) {
  EXPECT_EQ(Url::parse("https://a.b").value().port_or_default(), 443);
  EXPECT_EQ(Url::parse("http://a.b").value().port_or_default(), 80);
  // No default port is known for socks5, so without an explicit port there is none to report.
  EXPECT_EQ(Url::parse("socks5://a.b").value().port_or_default(), std::nullopt);
  EXPECT_EQ(Url::parse("https://10.0.0.1").value().host_kind(), Url::HostKind::kIpv4);
  EXPECT_EQ(Url::parse("https://a.b").value().host_kind(), Url::HostKind::kDomain);
  EXPECT_EQ(Url::parse("mailto:x").value().origin(), "null");
  EXPECT_FALSE(Url::parse("mailto:x").value().has_host());

  // Port 443 is explicit under http, whose default is 80, so it is stored. Under https it equals
  // the default and has to go, while 8080 below survives the same change.
  auto u = Url::parse("http://a.b:443/x?y").value();
  u.set_scheme_https();
  EXPECT_EQ(u.href(), "https://a.b/x?y");
  auto v = Url::parse("http://a.b:8080/").value();
  v.set_scheme_https();
  EXPECT_EQ(v.href(), "https://a.b:8080/");
  // Clearing parts that were never there must do no harm.
  v.clear_query();
  v.clear_fragment();
  EXPECT_EQ(v.origin(), "https://a.b:8080");
}

TEST(Url, NormalizeDomainAndPercentDecode) {
  EXPECT_EQ(normalize_domain("B\xC3\xBC" "cher.Example").value(), "xn--bcher-kva.example");
  // A name already in ASCII form maps to itself, so normalising twice gives the same result as
  // once.
  EXPECT_EQ(normalize_domain("xn--bcher-kva.example").value(), "xn--bcher-kva.example");
  EXPECT_FALSE(normalize_domain("a/b").has_value());
  // The trailing "%2" lacks its second digit and "%zz" has no hex digits, so both stay as text,
  // while a valid escape after a bad one is still decoded: "%41" gives "A".
  EXPECT_EQ(percent_decode("a%20b%2"), "a b%2");
  EXPECT_EQ(percent_decode("%zz%41"), "%zzA");
}

// Nontransitional processing: the sharp s and the final sigma are kept as themselves rather than
// mapped to "ss" and "σ", which would name another domain.
TEST(Url, InternationalNamesKeepDeviationCharacters) {
#ifdef _WIN32
  // Wine can only be detected at run time, since the same Windows program runs on either system.
  if (base::win::running_under_wine()) {
    GTEST_SKIP() << "Wine: IdnToAscii: transitional processing maps the sharp s to \"ss\" and the final sigma to \"σ\"";
  }
#endif
  // Transitional processing would give "fass.de" here, a plain ASCII name without any xn-- prefix.
  EXPECT_EQ(normalize_domain("fa\xC3\x9F.de").value(), "xn--fa-hia.de");
  EXPECT_EQ(normalize_domain("\xCE\xB2\xCF\x8C\xCE\xBB\xCE\xBF\xCF\x82.com").value(), "xn--nxasmm1c.com");
}

}  // namespace
}  // namespace base
