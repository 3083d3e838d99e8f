/*
 * Parses absolute URLs into normalised parts and writes them back as text. Url::parse cleans the
 * input, reads the scheme, cuts off fragment and query, then splits an authority into credentials,
 * host and port and leaves the path to parse_path. Whether the scheme is special steers much of
 * this: it decides if a backslash counts as a slash and if the host is treated as a domain.
 * parse_host picks between IPv6, IPv4, domain and opaque hosts, with normalize_domain preparing
 * the text for the middle two. Parsing drops a scheme's default port, which href, origin and
 * port_or_default build on.
 */
#include "base/url.h"

#ifdef _WIN32
#include <ws2tcpip.h>
#else
#include <arpa/inet.h>
#endif

#include <array>
#include <cstring>
#include <vector>

#include <fmt/format.h>

#include "base/idn.h"
#include "base/text.h"

namespace base {

namespace {

bool is_special_scheme(std::string_view s) {
  return s == "http" || s == "https" || s == "ws" || s == "wss" || s == "ftp" || s == "file";
}

// ---- percent-encode sets ----------------------------------------------------------------------
bool in_c0_set(unsigned char c) { return c < 0x20 || c > 0x7E; }
// The sets build on in_c0_set, which holds controls, DEL and the bytes of non-ASCII characters.
// '%' is in none of them, so an escape already in the input passes through and is not turned into
// %25.
bool in_fragment_set(unsigned char c) {
  return in_c0_set(c) || c == ' ' || c == '"' || c == '<' || c == '>' || c == '`';
}
// '#' is encoded here but not in a fragment, where a further '#' is plain text: "x:y#a#b" has the
// fragment "a#b".
bool in_query_set(unsigned char c) {
  return in_c0_set(c) || c == ' ' || c == '"' || c == '#' || c == '<' || c == '>';
}
bool in_special_query_set(unsigned char c) { return in_query_set(c) || c == '\''; }
bool in_path_set(unsigned char c) {
  return in_query_set(c) || c == '?' || c == '^' || c == '`' || c == '{' || c == '}';
}
bool in_userinfo_set(unsigned char c) {
  return in_path_set(c) || c == '/' || c == ':' || c == ';' || c == '=' || c == '@' ||
         (c >= '[' && c <= ']') || c == '|';
}

// Works byte by byte, so a multi-byte character becomes one escape per byte: U+00E9 gives %C3%A9.
template <class Set>
std::string percent_encode(std::string_view s, Set in_set) {
  std::string out;
  for (char ch : s) {
    auto c = static_cast<unsigned char>(ch);
    if (in_set(c)) {
      out += fmt::format("%{:02X}", c);
    } else {
      out += ch;
    }
  }
  return out;
}

bool is_forbidden_host_char(unsigned char c) {
  return c == 0 || c == '\t' || c == '\n' || c == '\r' || c == ' ' || c == '#' || c == '/' ||
         c == ':' || c == '<' || c == '>' || c == '?' || c == '@' || c == '[' || c == '\\' ||
         c == ']' || c == '^' || c == '|';
}
// '%' is refused here but not in an opaque host. A domain has been percent-decoded before this
// test, so a '%' still present is a literal one, while an opaque host keeps its escapes.
bool is_forbidden_domain_char(unsigned char c) {
  return is_forbidden_host_char(c) || c < 0x20 || c == '%' || c == 0x7F;
}

// ---- IPv4 -------------------------------------------------------------------------------------
std::optional<std::uint64_t> parse_ipv4_number(std::string_view s) {
  if (s.empty()) return std::nullopt;
  int radix = 10;
  if (s.size() >= 2 && s[0] == '0' && (s[1] == 'x' || s[1] == 'X')) {
    radix = 16;
    s.remove_prefix(2);
  } else if (s.size() >= 2 && s[0] == '0') {
    radix = 8;
    s.remove_prefix(1);
  }
  // Digits are not required after a prefix, so "0x" alone is zero.
  std::uint64_t v = 0;
  for (char c : s) {
    int d;
    if (c >= '0' && c <= '9') d = c - '0';
    else if (radix == 16 && c >= 'a' && c <= 'f') d = c - 'a' + 10;
    else if (radix == 16 && c >= 'A' && c <= 'F') d = c - 'A' + 10;
    else return std::nullopt;
    // Refuses 8 and 9 after a leading zero: "010" is 8, while "09" is not a number.
    if (d >= radix) return std::nullopt;
    v = v * radix + d;
    if (v > 0xFFFFFFFFull * 256) return std::nullopt;  // far past any valid part; stops overflow
  }
  return v;
}

// Yields one part more than there are dots, empty parts included, so the result has at least one
// element and callers may use back() without a check.
std::vector<std::string_view> split_dots(std::string_view s) {
  std::vector<std::string_view> parts;
  std::size_t start = 0;
  while (true) {
    auto dot = s.find('.', start);
    parts.push_back(s.substr(start, dot == std::string_view::npos ? std::string_view::npos : dot - start));
    if (dot == std::string_view::npos) break;
    start = dot + 1;
  }
  return parts;
}

// A domain whose last label is a number is an IPv4 address (or invalid), never a name.
bool ends_in_number(std::string_view host) {
  auto parts = split_dots(host);
  // One trailing dot is ignored, so "1.2.3.4." is judged by its "4". An empty host has a single
  // empty part and is no number.
  if (parts.back().empty()) {
    if (parts.size() == 1) return false;
    parts.pop_back();
  }
  std::string_view last = parts.back();
  // Digits count even when they are not valid octal, so "a.09" goes on to parse_ipv4 and fails
  // there; it does not become a name.
  if (!last.empty() && text::is_ascii_digits(last)) return true;
  return parse_ipv4_number(last).has_value() && last.size() >= 2 && last[0] == '0' &&
         (last[1] == 'x' || last[1] == 'X');
}

Result<std::string> parse_ipv4(std::string_view host) {
  auto parts = split_dots(host);
  if (parts.back().empty() && parts.size() > 1) parts.pop_back();
  if (parts.size() > 4) return fail("invalid IPv4 address");
  std::vector<std::uint64_t> numbers;
  for (auto part : parts) {
    auto n = parse_ipv4_number(part);
    if (!n) return fail("invalid IPv4 address");
    numbers.push_back(*n);
  }
  for (std::size_t i = 0; i + 1 < numbers.size(); ++i) {
    if (numbers[i] > 255) return fail("invalid IPv4 address");
  }
  // The last part fills all the bytes the earlier parts leave. With two parts the limit is 1 <<
  // 24, so "1.256" is accepted as 16777216 + 256 and printed as 1.0.1.0.
  std::uint64_t limit = 1ull << (8 * (5 - numbers.size()));
  if (numbers.back() >= limit) return fail("invalid IPv4 address");
  std::uint64_t v = numbers.back();
  for (std::size_t i = 0; i + 1 < numbers.size(); ++i) v += numbers[i] << (8 * (3 - i));
  return fmt::format("{}.{}.{}.{}", (v >> 24) & 255, (v >> 16) & 255, (v >> 8) & 255, v & 255);
}

// ---- IPv6 -------------------------------------------------------------------------------------
Result<std::string> parse_ipv6(std::string_view inside) {
  std::string s(inside);
  std::array<unsigned char, 16> bytes{};
  // inet_pton reads a C string and stops at the first NUL, so text after one would go unnoticed;
  // hence the search beforehand.
  if (s.find_first_of(std::string_view("%\0", 2)) != std::string::npos ||
      inet_pton(AF_INET6, s.c_str(), bytes.data()) != 1) {
    return fail("invalid IPv6 address");
  }
  std::array<unsigned, 8> pieces{};
  for (int i = 0; i < 8; ++i) pieces[i] = (bytes[2 * i] << 8) | bytes[2 * i + 1];
  // Compress the first longest run of two or more zero pieces.
  int best_start = -1, best_len = 1;
  for (int i = 0; i < 8;) {
    if (pieces[i] != 0) {
      ++i;
      continue;
    }
    int j = i;
    while (j < 8 && pieces[j] == 0) ++j;
    // Strictly greater keeps the first of two equal runs, and best_len starting at 1 leaves a lone
    // zero written as "0".
    if (j - i > best_len) {
      best_start = i;
      best_len = j - i;
    }
    i = j;
  }
  std::string out = "[";
  for (int i = 0; i < 8; ++i) {
    if (i == best_start) {
      // The piece before the run has already written one ':', so a second one completes the "::";
      // at the front both are needed. 1:0:0:2:0:0:0:3 comes out as 1:0:0:2::3.
      out += i == 0 ? "::" : ":";
      i += best_len - 1;
      continue;
    }
    out += fmt::format("{:x}", pieces[i]);
    if (i != 7) out += ':';
  }
  return out + "]";
}

struct Host {
  std::string text;
  Url::HostKind kind;
};

Result<Host> parse_host(std::string_view input, bool special) {
  if (!input.empty() && input.front() == '[') {
    if (input.back() != ']') return fail("invalid IPv6 address");
    return Host{TRY(parse_ipv6(input.substr(1, input.size() - 2))), Url::HostKind::kIpv6};
  }
  // For other schemes the host is not decoded, lower-cased or read as IPv4. It may also be empty
  // here, which the special branch below refuses.
  if (!special) {
    for (char c : input) {
      if (c != '%' && is_forbidden_host_char(static_cast<unsigned char>(c))) {
        return fail("invalid domain character");
      }
    }
    return Host{percent_encode(input, in_c0_set), Url::HostKind::kOpaque};
  }
  if (input.empty()) return fail("empty host");
  // Decoding comes first so that the later checks see the real characters: "a%2Fb" becomes "a/b"
  // and is refused. The IPv4 test in turn needs the normalised text, because it looks for ASCII
  // digits and dots.
  std::string ascii = TRY(normalize_domain(percent_decode(input)));
  if (ascii.empty()) return fail("empty host");
  if (ends_in_number(ascii)) return Host{TRY(parse_ipv4(ascii)), Url::HostKind::kIpv4};
  return Host{ascii, Url::HostKind::kDomain};
}

// Escaped dots count as dots, so "/a/%2E%2e/b" resolves to "/b" just as "/a/../b" does.
bool is_single_dot(std::string_view seg) { return seg == "." || text::equals_ignore_ascii_case(seg, "%2e"); }
bool is_double_dot(std::string_view seg) {
  return seg == ".." || text::equals_ignore_ascii_case(seg, ".%2e") ||
         text::equals_ignore_ascii_case(seg, "%2e.") || text::equals_ignore_ascii_case(seg, "%2e%2e");
}

// Resolves dot segments of a path that starts at a "/" (or is empty) and percent-encodes it.
std::string parse_path(std::string_view input, bool special) {
  std::vector<std::string> segments;
  if (input.empty()) return special ? "/" : "";
  // The leading "/" (or "\" when special) is the root, not a segment.
  input.remove_prefix(1);
  while (true) {
    std::size_t end = 0;
    while (end < input.size() && input[end] != '/' && !(special && input[end] == '\\')) ++end;
    std::string_view seg = input.substr(0, end);
    bool last = end >= input.size();
    if (is_double_dot(seg)) {
      // At the root there is nothing to remove, so "/../a" is "/a".
      if (!segments.empty()) segments.pop_back();
      // A final dot segment names a directory; the empty segment keeps its trailing slash, so
      // "/a/b/.." gives "/a/".
      if (last) segments.emplace_back();
    } else if (is_single_dot(seg)) {
      if (last) segments.emplace_back();
    } else {
      segments.push_back(percent_encode(seg, in_path_set));
    }
    if (last) break;
    input.remove_prefix(end + 1);
  }
  std::string out;
  for (const auto& seg : segments) out += "/" + seg;
  if (out.empty()) out = "/";
  return out;
}

}  // namespace

std::optional<std::uint16_t> default_port(std::string_view scheme) {
  if (scheme == "http" || scheme == "ws") return 80;
  if (scheme == "https" || scheme == "wss") return 443;
  if (scheme == "ftp") return 21;
  return std::nullopt;
}

std::string percent_decode(std::string_view s) {
  auto hex = [](char c) -> int {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
  };
  std::string out;
  for (std::size_t i = 0; i < s.size(); ++i) {
    // A '%' without two hex digits after it is kept as it stands. Decoding is a single pass, so
    // "%2541" gives "%41" and not "A". The result can hold any byte, so it need not be valid
    // UTF-8.
    if (s[i] == '%' && i + 2 < s.size() && hex(s[i + 1]) >= 0 && hex(s[i + 2]) >= 0) {
      out += static_cast<char>(hex(s[i + 1]) * 16 + hex(s[i + 2]));
      i += 2;
    } else {
      out += s[i];
    }
  }
  return out;
}

Result<std::string> normalize_domain(std::string_view host) {
  bool ascii = true;
  for (char c : host) ascii = ascii && static_cast<unsigned char>(c) < 0x80;
  std::string out;
  // A punycode label is recognised in any letter case ("Xn--", "xN--"): each is checked as
  // strictly as the lower-case form the host is written in afterwards.
  const std::string lowered = text::ascii_lower(host);
  // Plain ASCII names need only lower case and skip the idn call. The search looks anywhere in the
  // host, not just at label starts, so it may send a name to idn needlessly but does not miss a
  // punycode label.
  if (ascii && lowered.find("xn--") == std::string::npos) {
    out = lowered;
  } else {
    if (!text::is_valid_utf8(host)) return fail("invalid international domain name");
    auto mapped = idn::to_ascii(host);
    if (!mapped) return fail("invalid international domain name");
    out = text::ascii_lower(*mapped);
  }
  // Runs after both branches, so that characters produced by the mapping are checked as well as
  // those typed in.
  for (char c : out) {
    if (is_forbidden_domain_char(static_cast<unsigned char>(c))) return fail("invalid domain character");
  }
  return out;
}

Result<Url> Url::parse(std::string_view raw) {
  // Leading and trailing C0 controls and spaces go; tabs and line breaks go everywhere.
  while (!raw.empty() && static_cast<unsigned char>(raw.front()) <= 0x20) raw.remove_prefix(1);
  while (!raw.empty() && static_cast<unsigned char>(raw.back()) <= 0x20) raw.remove_suffix(1);
  std::string input;
  for (char c : raw) {
    if (c != '\t' && c != '\n' && c != '\r') input += c;
  }

  Url url;
  std::size_t colon = input.find(':');
  if (colon == std::string::npos || colon == 0 || !text::is_ascii_alpha(input[0])) {
    return fail("relative URL without a base");
  }
  for (std::size_t i = 0; i < colon; ++i) {
    char c = input[i];
    if (!text::is_ascii_alphanumeric(c) && c != '+' && c != '-' && c != '.') {
      return fail("relative URL without a base");
    }
  }
  url.scheme_ = text::ascii_lower(std::string_view(input).substr(0, colon));
  const bool special = is_special_scheme(url.scheme_);
  // rest is a view into input, so input must stay unchanged from here on; the cuts below only move
  // the view.
  std::string_view rest = std::string_view(input).substr(colon + 1);

  // The fragment and the query end the URL in that order of precedence.
  if (auto hash = rest.find('#'); hash != std::string_view::npos) {
    url.fragment_ = percent_encode(rest.substr(hash + 1), in_fragment_set);
    rest = rest.substr(0, hash);
  }
  if (auto q = rest.find('?'); q != std::string_view::npos) {
    url.query_ = special ? percent_encode(rest.substr(q + 1), in_special_query_set)
                         : percent_encode(rest.substr(q + 1), in_query_set);
    rest = rest.substr(0, q);
  }

  auto is_slash = [&](char c) { return c == '/' || (special && c == '\\'); };
  bool has_authority = false;
  if (special && url.scheme_ != "file") {
    while (!rest.empty() && is_slash(rest.front())) rest.remove_prefix(1);
    has_authority = true;
  } else if (rest.size() >= 2 && is_slash(rest[0]) && is_slash(rest[1])) {
    rest.remove_prefix(2);
    has_authority = true;
  }

  if (has_authority) {
    std::size_t end = 0;
    while (end < rest.size() && !is_slash(rest[end])) ++end;
    std::string_view authority = rest.substr(0, end);
    rest.remove_prefix(end);

    if (auto at = authority.rfind('@'); at != std::string_view::npos) {
      std::string_view userinfo = authority.substr(0, at);
      authority.remove_prefix(at + 1);
      auto sep = userinfo.find(':');
      url.username_ = percent_encode(userinfo.substr(0, sep), in_userinfo_set);
      if (sep != std::string_view::npos) {
        url.password_ = percent_encode(userinfo.substr(sep + 1), in_userinfo_set);
        // An empty password is stored as none, so "user:@h" is written back as "user@h".
        if (url.password_->empty()) url.password_.reset();
      }
      if (authority.empty()) return fail("empty host");
    }

    // The port starts at the first ":" outside an IPv6 literal.
    std::size_t port_colon = std::string_view::npos;
    bool in_brackets = false;
    for (std::size_t i = 0; i < authority.size(); ++i) {
      if (authority[i] == '[') in_brackets = true;
      if (authority[i] == ']') in_brackets = false;
      if (authority[i] == ':' && !in_brackets) {
        port_colon = i;
        break;
      }
    }
    std::string_view host_text = authority.substr(0, port_colon);
    if (port_colon != std::string_view::npos) {
      std::string_view port_text = authority.substr(port_colon + 1);
      if (host_text.empty()) return fail("empty host");
      // A colon with no digits after it is accepted and means no explicit port.
      if (!port_text.empty()) {
        std::uint32_t port = 0;
        for (char c : port_text) {
          if (!text::is_ascii_digit(c)) return fail("invalid port number");
          port = port * 10 + static_cast<std::uint32_t>(c - '0');
          // Tested after each digit, so the value cannot overflow however long the text is;
          // leading zeros do no harm.
          if (port > 65535) return fail("invalid port number");
        }
        // A scheme without a default port gives nullopt, which differs from any number, so its
        // port is kept.
        if (default_port(url.scheme_) != port) url.port_ = static_cast<std::uint16_t>(port);
      }
    }
    if (url.scheme_ == "file" && host_text.empty()) {
      url.host_ = "";
    } else if (!host_text.empty() || special) {
      Host host = TRY(parse_host(host_text, special));
      url.host_ = host.text;
      url.host_kind_ = host.kind;
    } else {
      url.host_ = "";
      url.host_kind_ = HostKind::kOpaque;
    }
    if (special && url.scheme_ == "file" && url.host_ == "localhost") url.host_ = "";
    // rest is empty or starts with a slash at this point. parse_path relies on that, because it
    // drops the first character without looking at it.
    url.path_ = parse_path(rest, special);
  } else if (special) {
    // "file:" without "//".
    url.path_ = parse_path(rest.empty() || is_slash(rest.front()) ? rest : "/" + std::string(rest), special);
  } else if (!rest.empty() && rest.front() == '/') {
    url.path_ = parse_path(rest, special);
  } else {
    // An opaque path ("mailto:x@y", "data:...").
    url.opaque_path_ = true;
    // Dot segments are not resolved here: "mailto:a/../b" keeps its path as written.
    url.path_ = percent_encode(rest, in_c0_set);
  }
  return url;
}

std::string Url::host_unbracketed() const {
  if (!host_) return "";
  // parse_ipv6 puts the brackets into the stored host, so they can be cut off by position: "[::1]"
  // gives "::1".
  if (host_kind_ == HostKind::kIpv6) return host_->substr(1, host_->size() - 2);
  return *host_;
}

std::optional<std::uint16_t> Url::port_or_default() const {
  return port_ ? port_ : default_port(scheme_);
}

bool Url::is_special() const { return is_special_scheme(scheme_); }

std::string Url::href() const {
  std::string out = scheme_ + ":";
  if (host_) {
    out += "//";
    // A password can come without a user name, so either one is enough to need the '@'.
    if (!username_.empty() || password_) {
      out += username_;
      if (password_) out += ":" + *password_;
      out += "@";
    }
    out += *host_;
    if (port_) out += fmt::format(":{}", *port_);
  } else if (!opaque_path_ && path_.starts_with("//")) {
    // Without a host, a path starting with "//" would be read back as an authority. "foo:/a/..//x"
    // has the path "//x" and is written "foo:/.//x", which parses to the same path again.
    out += "/.";
  }
  out += path_;
  if (query_) out += "?" + *query_;
  if (fragment_) out += "#" + *fragment_;
  return out;
}

std::string Url::origin() const {
  // The result here is the word "null", not an empty string, so two such URLs compare equal as
  // text without sharing an origin.
  if (scheme_ == "file" || !is_special() || !host_) return "null";
  std::string out = scheme_ + "://" + *host_;
  if (port_) out += fmt::format(":{}", *port_);
  return out;
}

void Url::set_scheme_https() {
  if (!is_special() || scheme_ == "file") return;
  // The WebSocket schemes stay WebSocket; http and ftp both become https.
  scheme_ = (scheme_ == "ws" || scheme_ == "wss") ? "wss" : "https";
  if (port_ && default_port(scheme_) == port_) port_.reset();
}

}  // namespace base
