/*
 * Times a GET to a test URL, sent the way a named proxy or group would send it. measure_delay
 * parses the URL, prefers a scripted delay if there is one, asks the subject for the route, then
 * dials and, for https, does the TLS handshake under one deadline. timed_gets runs get_once once
 * or twice on that stream and packs status and milliseconds into one int, which measure_delay
 * unpacks and checks against the accepted ranges. A bad URL or a route error leaves the history
 * untouched; later failures record 0.
 */
#include "standins/kernel/delay.h"

#include <boost/asio/ssl.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <fmt/format.h>

#include "base/http_read.h"
#include "standins/kernel/control.h"
#include "standins/kernel/log.h"
#include "standins/kernel/net.h"

namespace pelk {
namespace {

namespace http = boost::beast::http;
namespace ssl = asio::ssl;
using Clock = std::chrono::steady_clock;

// The test page's answer is only timed; nothing larger is worth reading.
constexpr std::size_t kDelayAnswerCapBytes = 1024 * 1024;

struct Url {
  bool tls = false;
  std::string host;
  std::uint16_t port = 0;
  std::string target = "/";
};

std::optional<Url> parse_url(const std::string& text) {
  Url u;
  std::string rest;
  if (text.starts_with("http://")) {
    rest = text.substr(7);
    u.port = 80;
  } else if (text.starts_with("https://")) {
    rest = text.substr(8);
    u.tls = true;
    u.port = 443;
  } else {
    return std::nullopt;
  }
  size_t end = rest.find_first_of("/?#");
  std::string authority = rest.substr(0, end);
  if (end != std::string::npos) {
    u.target = rest.substr(end);
    // A query or fragment may follow the host directly, but a request target has to start with a
    // slash. The fragment is cut afterwards because it is not sent to servers.
    if (u.target[0] != '/') u.target = "/" + u.target;
    if (auto hash = u.target.find('#'); hash != std::string::npos) u.target.resize(hash);
  }
  if (authority.find('@') != std::string::npos) return std::nullopt;
  std::uint16_t port = 0;
  // Without an explicit port the scheme's default stays, and the brackets come off an IPv6 literal
  // so that "[::1]" is dialled as "::1".
  if (split_host_port(authority, u.host, port)) {
    u.port = port;
  } else {
    u.host = authority;
    if (u.host.size() > 2 && u.host.front() == '[' && u.host.back() == ']')
      u.host = u.host.substr(1, u.host.size() - 2);
  }
  if (u.host.empty() || u.port == 0) return std::nullopt;
  return u;
}

bool status_expected(const std::vector<std::pair<int, int>>& expected, int status) {
  if (expected.empty()) return true;
  for (auto [lo, hi] : expected)
    if (status >= lo && status <= hi) return true;
  return false;
}

// One GET on an open stream; answers the status and whether the connection may be reused.
template <class Stream>
asio::awaitable<base::Result<std::pair<int, bool>>> get_once(Stream& stream, const Url& u) {
  http::request<http::empty_body> req{http::verb::get, u.target, 11};
  req.set(http::field::host, u.host);
  req.set(http::field::user_agent, "pelk");
  req.keep_alive(true);
  boost::system::error_code ec;
  co_await http::async_write(stream, req, asio::redirect_error(asio::use_awaitable, ec));
  if (ec) co_return base::fail(ec.message());
  boost::beast::flat_buffer buffer;
  http::response_parser<http::string_body> parser;
  co_await base::http_read::async_read_capped(stream, buffer, parser, kDelayAnswerCapBytes,
                                              asio::redirect_error(asio::use_awaitable, ec));
  if (ec) co_return base::fail(ec.message());
  auto& res = parser.get();
  co_return std::make_pair(static_cast<int>(res.result_int()), res.keep_alive());
}

// t0 is taken before the dial, so the plain figure covers lookup, connect, handshakes and the
// first answer. If those take 120 ms, the first request 40 and the second 38, the result is 160,
// or 38 when unified.
template <class Stream>
asio::awaitable<base::Result<int>> timed_gets(Stream& stream, const Url& u, bool unified, Clock::time_point t0) {
  auto first = co_await get_once(stream, u);
  if (!first) co_return base::fail(first.error().text);
  auto t1 = Clock::now();
  int status = first->first;
  auto elapsed = t1 - t0;
  if (unified && first->second) {
    // The unified delay leaves out the handshakes: time a second request on the same connection.
    auto t2 = Clock::now();
    auto second = co_await get_once(stream, u);
    // A failed second request is not an error: the first status and the full elapsed time stand.
    if (second) {
      status = second->first;
      elapsed = Clock::now() - t2;
    }
  }
  int ms = static_cast<int>(std::chrono::duration_cast<std::chrono::milliseconds>(elapsed).count());
  // Status sits above bit 16 and the delay in the low 16 bits: 204 and 85 ms become 13369429. The
  // clamp to 1..65535 keeps a long delay out of the status bits and a very fast one apart from 0,
  // which is recorded for failure.
  co_return (status << 16) | std::min(std::max(ms, 1), 0xffff);
}

}  // namespace

// "200/204-206" becomes {200,200} and {204,206}. An empty piece, as in "200/", makes the text
// malformed; on false, out may already hold the ranges before the bad piece.
bool parse_expected(const std::string& text, std::vector<std::pair<int, int>>& out) {
  out.clear();
  if (text.empty() || text == "*") return true;
  std::string part;
  std::vector<std::string> parts;
  for (char c : text) {
    if (c == '/') {
      parts.push_back(part);
      part.clear();
    } else {
      part += c;
    }
  }
  parts.push_back(part);
  for (const auto& p : parts) {
    auto dash = p.find('-');
    std::string a = p.substr(0, dash), b = dash == std::string::npos ? a : p.substr(dash + 1);
    auto num = [](const std::string& s, int& v) {
      // The limit of three digits is tested before std::stoi, so the conversion can neither throw
      // nor overflow.
      if (s.empty() || s.size() > 3 || s.find_first_not_of("0123456789") != std::string::npos) return false;
      v = std::stoi(s);
      return v >= 100 && v <= 599;
    };
    int lo = 0, hi = 0;
    if (!num(a, lo) || !num(b, hi) || lo > hi) return false;
    out.emplace_back(lo, hi);
  }
  return true;
}

asio::awaitable<DelayOutcome> measure_delay(DelaySubject& kernel, std::string name, std::string url,
                                            std::vector<std::pair<int, int>> expected,
                                            std::chrono::milliseconds timeout) {
  DelayOutcome out;
  auto record = [&](int delay) {
    kernel.record_delay(name, delay);
  };
  auto u = parse_url(url);
  if (!u) {
    out.error = "invalid url";
    co_return out;
  }
  // A scripted delay stands for the measurement of that proxy, in delay tests and group checks.
  if (auto scripted = load_control().proxy_delay_ms; scripted.contains(name)) {
    out.status = DelayOutcome::Status::ok;
    out.delay_ms = scripted[name];
    record(out.delay_ms);
    co_return out;
  }
  auto r = kernel.route(name);
  if (!r) {
    out.error = r.error().text;
    co_return out;
  }
  if (r->kind == Route::Kind::reject) {
    out.error = "rejected";
    record(0);
    co_return out;
  }
  // Stays empty for a direct route, and also for an unsupported protocol that is not refused,
  // which is then dialled directly.
  std::optional<ProxyDef> via;
  if (r->kind == Route::Kind::proxy) via = r->leaf;
  if (r->kind == Route::Kind::unsupported && load_control().refuse_unsupported) {
    out.error = fmt::format("protocol {} is not spoken by this kernel build", r->leaf->type);
    record(0);
    co_return out;
  }
  bool unified = kernel.unified_delay();

  auto ex = co_await asio::this_coro::executor;
  tcp::socket sock(ex);
  tcp::resolver resolver(ex);
  // Expiry closes the socket and cancels the lookup, so whichever step is pending fails and the
  // coroutine moves on. Declared after sock and resolver, the deadline is destroyed before the
  // objects its callback refers to.
  Deadline deadline(ex, timeout, [&] {
    boost::system::error_code ec;
    sock.close(ec);
    resolver.cancel();
  });
  auto t0 = Clock::now();
  auto dialled = co_await dial(sock, resolver, via ? &*via : nullptr, u->host, u->port);
  base::Result<int> result = base::fail("not measured");
  if (!dialled) {
    result = base::fail(dialled.error().text);
  } else if (!u->tls) {
    result = co_await timed_gets(sock, *u, unified, t0);
  } else {
    ssl::context ctx(ssl::context::tls_client);
    ctx.set_default_verify_paths();
    ctx.set_verify_mode(ssl::verify_peer);
    // The stream wraps a reference to sock, so the deadline's close also ends a pending handshake
    // or TLS read.
    ssl::stream<tcp::socket&> stream(sock, ctx);
    SSL_set_tlsext_host_name(stream.native_handle(), u->host.c_str());
    stream.set_verify_callback(ssl::host_name_verification(u->host));
    boost::system::error_code ec;
    co_await stream.async_handshake(ssl::stream_base::client, asio::redirect_error(asio::use_awaitable, ec));
    if (ec) result = base::fail(ec.message());
    else result = co_await timed_gets(stream, *u, unified, t0);
  }
  // Tested before the result, because expiry shows up there as an ordinary socket error and would
  // otherwise be reported as one.
  if (deadline.expired()) {
    out.status = DelayOutcome::Status::timeout;
    out.error = "Timeout";
    record(0);
    co_return out;
  }
  if (!result) {
    out.error = result.error().text;
    record(0);
    co_return out;
  }
  int status = *result >> 16;
  int delay = *result & 0xffff;
  if (!status_expected(expected, status)) {
    out.error = fmt::format("unexpected status {}", status);
    record(0);
    co_return out;
  }
  out.status = DelayOutcome::Status::ok;
  out.delay_ms = delay;
  record(delay);
  // chains.front() is the leaf, so a test run on a group also updates the history of the proxy it
  // resolved to.
  if (name != r->chains.front()) kernel.record_delay(r->chains.front(), delay);
  co_return out;
}

}  // namespace pelk
