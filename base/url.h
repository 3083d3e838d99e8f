#pragma once
// URL parsing after the WHATWG URL Standard for absolute URLs: the scheme lower-cased, tabs and
// line breaks dropped, "\" read as "/" in special schemes, hosts of special schemes percent-decoded,
// mapped to ASCII through IDNA (UTS #46, non-transitional) and checked, IPv4 numbers in any of their
// forms and IPv6 literals rewritten canonically, a port equal to the scheme's default dropped, dot
// segments of the path resolved, and other characters percent-encoded per component.
//
// Callers check what they need with the named predicates instead of re-reading the text.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "base/result.h"

namespace base {

class Url {
 public:
  enum class HostKind { kNone, kDomain, kIpv4, kIpv6, kOpaque };

  // Parses an absolute URL. Fails with a short English text ("relative URL without a base",
  // "invalid port number", "empty host", "invalid international domain name", ...).
  static Result<Url> parse(std::string_view text);

  const std::string& scheme() const { return scheme_; }
  const std::string& username() const { return username_; }  // percent-encoded; empty when none
  const std::optional<std::string>& password() const { return password_; }
  // The serialised host: lower-case ASCII domain, dotted IPv4, or IPv6 in square brackets.
  const std::optional<std::string>& host() const { return host_; }
  HostKind host_kind() const { return host_kind_; }
  // The host without the square brackets of an IPv6 literal.
  std::string host_unbracketed() const;
  // The explicit port, absent when none was given or when it equals the scheme's default.
  std::optional<std::uint16_t> port() const { return port_; }
  std::optional<std::uint16_t> port_or_default() const;
  const std::string& path() const { return path_; }
  const std::optional<std::string>& query() const { return query_; }  // without "?"
  const std::optional<std::string>& fragment() const { return fragment_; }  // without "#"

  // The whole URL in its serialised form.
  std::string href() const;
  // "scheme://host[:port]" for http, https, ws, wss and ftp; "null" for other schemes.
  std::string origin() const;

  // ---- the recurring checks --------------------------------------------------------------------
  bool is_special() const;
  bool is_https() const { return scheme_ == "https"; }
  bool is_http_or_https() const { return scheme_ == "http" || scheme_ == "https"; }
  bool has_host() const { return host_.has_value() && !host_->empty(); }
  // A user name or a password (even an empty one written as "user:@") is present.
  bool has_credentials() const { return !username_.empty() || (password_ && !password_->empty()); }
  bool has_query() const { return query_.has_value(); }
  bool has_fragment() const { return fragment_.has_value(); }
  // The path is "" or "/": the URL names a server, not a resource on it.
  bool path_is_root() const { return path_.empty() || path_ == "/"; }
  // Nothing but scheme, host and port: no credentials, root path, no query, no fragment.
  bool is_origin_only() const {
    return has_host() && !has_credentials() && path_is_root() && !has_query() && !has_fragment();
  }

  void set_scheme_https();  // http → https and the like, keeping the rest; drops a now-default port
  void clear_query() { query_.reset(); }
  void clear_fragment() { fragment_.reset(); }

 private:
  std::string scheme_;
  std::string username_;
  std::optional<std::string> password_;
  std::optional<std::string> host_;
  HostKind host_kind_ = HostKind::kNone;
  std::optional<std::uint16_t> port_;
  std::string path_;
  bool opaque_path_ = false;
  std::optional<std::string> query_;
  std::optional<std::string> fragment_;
};

// The default port of a special scheme (http 80, https 443, ws 80, wss 443, ftp 21).
std::optional<std::uint16_t> default_port(std::string_view scheme);

// A host name mapped to its ASCII form through IDNA (UTS #46, non-transitional), lower-cased;
// fails on a name IDNA refuses or one holding a forbidden character.
Result<std::string> normalize_domain(std::string_view host);

// Percent-decoding; invalid escapes are kept as they stand.
std::string percent_decode(std::string_view s);

}  // namespace base
