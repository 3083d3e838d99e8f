/*
 * Opens outbound TCP connections, directly or through an HTTP or SOCKS5 proxy, and supplies timer,
 * Base64 and formatting helpers. dial connects the socket to the target or to the proxy; with a
 * proxy it then runs the matching handshake on the same socket, which afterwards carries the
 * tunnel's own bytes. Failures come back as texts in a base::fail, and CO_TRY_STATUS ends a
 * handshake at the first one. None of these coroutines starts a Deadline, so a silent peer holds
 * them until the socket is closed or the operation cancelled.
 */
#include "standins/kernel/net.h"

#include <fmt/format.h>

#include <ctime>

namespace pelk {

// The wait handler keeps its own reference to the state instead of using this, because it may run
// after the Deadline has been destroyed.
Deadline::Deadline(asio::any_io_executor ex, std::chrono::milliseconds after,
                   std::function<void()> on_expire)
    : timer_(ex), state_(std::make_shared<State>()) {
  state_->on_expire = std::move(on_expire);
  timer_.expires_after(after);
  timer_.async_wait([s = state_](boost::system::error_code ec) {
    // ec covers a wait that was cancelled in time. active covers the other case: the timer had
    // already fired and its handler was queued with success, which cancel can no longer change.
    if (ec || !s->active) return;
    // Set before the callback, so code that the callback wakes already sees expired() as true.
    s->expired = true;
    if (s->on_expire) s->on_expire();
  });
}

Deadline::~Deadline() {
  state_->active = false;
  // Releases whatever the callback captured at once, although the queued handler may keep the
  // state itself alive a little longer.
  state_->on_expire = nullptr;
  timer_.cancel();
}

asio::awaitable<base::Result<asio::ip::address>> resolve_first(tcp::resolver& resolver,
                                                               const std::string& host) {
  boost::system::error_code ec;
  // An address literal needs no lookup. An error here only means that host is a name; the resolver
  // overwrites ec.
  auto ip = asio::ip::make_address(host, ec);
  if (!ec) co_return ip;
  auto results = co_await resolver.async_resolve(host, "", asio::redirect_error(asio::use_awaitable, ec));
  if (ec) co_return base::fail(fmt::format("lookup {}: {}", host, ec.message()));
  if (results.empty()) co_return base::fail(fmt::format("lookup {}: no address", host));
  co_return results.begin()->endpoint().address();
}

namespace {

asio::awaitable<base::Status> connect_to(tcp::socket& sock, tcp::resolver& resolver,
                                         const std::string& host, std::uint16_t port) {
  boost::system::error_code ec;
  auto ip = asio::ip::make_address(host, ec);
  if (!ec) {
    // async_connect opens a closed socket with the endpoint's own protocol. A socket left open for
    // IPv4 could not connect to an IPv6 literal.
    if (sock.is_open()) sock.close(ec);
    co_await sock.async_connect(tcp::endpoint(ip, port), asio::redirect_error(asio::use_awaitable, ec));
    if (ec) co_return base::fail(fmt::format("dial tcp {}: {}", format_host_port(host, port), ec.message()));
    co_return base::Status{};
  }
  auto results = co_await resolver.async_resolve(host, std::to_string(port),
                                                 asio::redirect_error(asio::use_awaitable, ec));
  if (ec) co_return base::fail(fmt::format("lookup {}: {}", host, ec.message()));
  // Tries the resolved endpoints in turn until one accepts; ec reports a failure only when none
  // did.
  co_await asio::async_connect(sock, results, asio::redirect_error(asio::use_awaitable, ec));
  if (ec) co_return base::fail(fmt::format("dial tcp {}: {}", format_host_port(host, port), ec.message()));
  co_return base::Status{};
}

// data is a view, so its owner must outlive the write. The callers here await it at once with a
// string held in their own frame.
asio::awaitable<base::Status> write_all(tcp::socket& sock, std::string_view data) {
  boost::system::error_code ec;
  co_await asio::async_write(sock, asio::buffer(data.data(), data.size()),
                             asio::redirect_error(asio::use_awaitable, ec));
  if (ec) co_return base::fail(ec.message());
  co_return base::Status{};
}

asio::awaitable<base::Status> read_exact(tcp::socket& sock, void* data, size_t n) {
  boost::system::error_code ec;
  co_await asio::async_read(sock, asio::buffer(data, n), asio::redirect_error(asio::use_awaitable, ec));
  // The read ends with eof if the peer closes before all n bytes have arrived, so a short read is
  // reported as a failure, not as partial data.
  if (ec) co_return base::fail(ec == asio::error::eof ? "upstream closed the connection" : ec.message());
  co_return base::Status{};
}

asio::awaitable<base::Status> http_connect(tcp::socket& sock, const ProxyDef& via,
                                           const std::string& host, std::uint16_t port) {
  std::string authority = format_host_port(host, port);
  std::string req = fmt::format("CONNECT {0} HTTP/1.1\r\nHost: {0}\r\n", authority);
  if (!via.username.empty() || !via.password.empty())
    req += "Proxy-Authorization: Basic " + base64_encode(via.username + ":" + via.password) + "\r\n";
  req += "\r\n";
  CO_TRY_STATUS(co_await write_all(sock, req));
  // Read the answer head byte by byte so nothing of the tunnel's own data is consumed.
  std::string head;
  while (!head.ends_with("\r\n\r\n")) {
    // Tested before each read, so a head of 8193 bytes still passes if it ends in the blank line
    // there; anything longer is refused.
    if (head.size() > 8192) co_return base::fail("upstream answer head too large");
    char c;
    CO_TRY_STATUS(co_await read_exact(sock, &c, 1));
    head += c;
  }
  // "HTTP/1.1 200 Connection established"
  auto sp = head.find(' ');
  // The size test guarantees three characters after the space. In "HTTP/1.1 200 OK" the space is
  // at 8, so substr(9, 3) yields "200".
  if (sp == std::string::npos || head.size() < sp + 4 || !head.starts_with("HTTP/"))
    co_return base::fail("upstream answered no HTTP");
  std::string status = head.substr(sp + 1, 3);
  if (status != "200") co_return base::fail(fmt::format("upstream proxy answered {}", status));
  co_return base::Status{};
}

asio::awaitable<base::Status> socks5_connect(tcp::socket& sock, const ProxyDef& via,
                                             const std::string& host, std::uint16_t port) {
  bool creds = !via.username.empty() || !via.password.empty();
  // The lengths are given because the greeting contains zero bytes; built from the bare literal,
  // the string would end after two bytes. The layout is version 5, the number of methods, then the
  // methods: 0 for none, 2 for user name and password.
  std::string hello = creds ? std::string("\x05\x02\x00\x02", 4) : std::string("\x05\x01\x00", 3);
  CO_TRY_STATUS(co_await write_all(sock, hello));
  unsigned char choice[2];
  CO_TRY_STATUS(co_await read_exact(sock, choice, 2));
  if (choice[0] != 5) co_return base::fail("upstream is no SOCKS5 server");
  if (choice[1] == 0x02) {
    // Each length travels in a single byte, so 255 is the largest that can be sent.
    if (!creds || via.username.size() > 255 || via.password.size() > 255)
      co_return base::fail("upstream asks for credentials");
    // This exchange has its own version byte, 1. For "alice" and "secret" the message is 1, 5, the
    // name, 6, the password: 14 bytes.
    std::string auth("\x01", 1);
    auth += static_cast<char>(via.username.size());
    auth += via.username;
    auth += static_cast<char>(via.password.size());
    auth += via.password;
    CO_TRY_STATUS(co_await write_all(sock, auth));
    unsigned char status[2];
    CO_TRY_STATUS(co_await read_exact(sock, status, 2));
    if (status[1] != 0) co_return base::fail("upstream refused the credentials");
  } else if (choice[1] != 0x00) {
    co_return base::fail("upstream accepts none of the offered methods");
  }
  std::string req("\x05\x01\x00", 3);
  boost::system::error_code ec;
  auto ip = asio::ip::make_address(host, ec);
  if (!ec && ip.is_v4()) {
    req += '\x01';
    auto b = ip.to_v4().to_bytes();
    req.append(reinterpret_cast<const char*>(b.data()), b.size());
  } else if (!ec) {
    req += '\x04';
    auto b = ip.to_v6().to_bytes();
    req.append(reinterpret_cast<const char*>(b.data()), b.size());
  } else {
    // A name is passed on unresolved, which leaves the lookup to the proxy; its length must fit in
    // one byte.
    if (host.size() > 255) co_return base::fail("host name too long");
    req += '\x03';
    req += static_cast<char>(host.size());
    req += host;
  }
  // The port goes out high byte first: 443 is sent as 0x01 0xbb.
  req += static_cast<char>(port >> 8);
  req += static_cast<char>(port & 0xff);
  CO_TRY_STATUS(co_await write_all(sock, req));
  unsigned char rep[4];
  CO_TRY_STATUS(co_await read_exact(sock, rep, 4));
  if (rep[1] != 0) co_return base::fail(fmt::format("upstream SOCKS5 reply {}", static_cast<int>(rep[1])));
  // The reply goes on with an address and a port that are not used but must be read off the
  // socket, or they would be taken for the tunnel's first bytes. IPv4 leaves 4 + 2 bytes; a 9-byte
  // name leaves 9 + 2 after its length byte.
  size_t rest = 0;
  if (rep[3] == 1) rest = 4 + 2;
  else if (rep[3] == 4) rest = 16 + 2;
  else if (rep[3] == 3) {
    unsigned char len;
    CO_TRY_STATUS(co_await read_exact(sock, &len, 1));
    rest = len + 2u;
  } else {
    co_return base::fail("upstream SOCKS5 reply with unknown address type");
  }
  std::string skip(rest, '\0');
  CO_TRY_STATUS(co_await read_exact(sock, skip.data(), rest));
  co_return base::Status{};
}

}  // namespace

asio::awaitable<base::Status> dial(tcp::socket& sock, tcp::resolver& resolver, const ProxyDef* via,
                                   const std::string& host, std::uint16_t port) {
  if (!via) co_return co_await connect_to(sock, resolver, host, port);
  CO_TRY_STATUS(co_await connect_to(sock, resolver, via->server, via->port));
  if (via->type == "http") co_return co_await http_connect(sock, *via, host, port);
  if (via->type == "socks5") co_return co_await socks5_connect(sock, *via, host, port);
  // Reached with the TCP connection to the proxy already established; an unsupported type is found
  // only after connecting.
  co_return base::fail(fmt::format("proxy type {} cannot be dialled", via->type));
}

std::string base64_encode(std::string_view in) {
  static const char* tbl = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  std::string out;
  size_t i = 0;
  // Written as i + 2 < size because size() - 2 would wrap around for inputs shorter than two
  // bytes. "Man" packs into 0x4d616e, whose 6-bit groups 19, 22, 5, 46 give "TWFu".
  while (i + 2 < in.size()) {
    unsigned v = (static_cast<unsigned char>(in[i]) << 16) | (static_cast<unsigned char>(in[i + 1]) << 8) |
                 static_cast<unsigned char>(in[i + 2]);
    out += tbl[v >> 18];
    out += tbl[(v >> 12) & 63];
    out += tbl[(v >> 6) & 63];
    out += tbl[v & 63];
    i += 3;
  }
  // One byte left over fills two characters and two pads: "M" gives "TQ==". Two bytes fill three
  // characters and one pad: "Ma" gives "TWE=".
  if (i + 1 == in.size()) {
    unsigned v = static_cast<unsigned char>(in[i]) << 16;
    out += tbl[v >> 18];
    out += tbl[(v >> 12) & 63];
    out += "==";
  } else if (i + 2 == in.size()) {
    unsigned v = (static_cast<unsigned char>(in[i]) << 16) | (static_cast<unsigned char>(in[i + 1]) << 8);
    out += tbl[v >> 18];
    out += tbl[(v >> 12) & 63];
    out += tbl[(v >> 6) & 63];
    out += '=';
  }
  return out;
}

std::string base64_decode(std::string_view in) {
  auto val = [](char c) -> int {
    if (c >= 'A' && c <= 'Z') return c - 'A';
    if (c >= 'a' && c <= 'z') return c - 'a' + 26;
    if (c >= '0' && c <= '9') return c - '0' + 52;
    if (c == '+') return 62;
    if (c == '/') return 63;
    return -1;
  };
  while (!in.empty() && in.back() == '=') in.remove_suffix(1);
  std::string out;
  unsigned acc = 0;
  int bits = 0;
  for (char c : in) {
    int v = val(c);
    // One foreign character, line breaks and spaces included, discards what has been decoded so
    // far. Empty input gives the same empty result.
    if (v < 0) return {};
    // Old bits may run off the top of acc without harm: at most 6 unread bits remain after a byte
    // is taken, so at most 12 low bits matter here.
    acc = (acc << 6) | static_cast<unsigned>(v);
    bits += 6;
    if (bits >= 8) {
      bits -= 8;
      out += static_cast<char>((acc >> bits) & 0xff);
    }
  }
  // Bits left over that make no full byte are dropped.
  return out;
}

std::string now_rfc3339() {
  auto now = std::chrono::system_clock::now();
  std::time_t secs = std::chrono::system_clock::to_time_t(now);
  auto nanos = std::chrono::duration_cast<std::chrono::nanoseconds>(now.time_since_epoch()).count() %
               1'000'000'000;
  std::tm tm{};
  gmtime_r(&secs, &tm);
  char stamp[32];
  std::strftime(stamp, sizeof stamp, "%Y-%m-%dT%H:%M:%S", &tm);
  // The fraction is padded to nine digits and Z marks the UTC time from gmtime_r, so these strings
  // have a fixed width and sort by time.
  return fmt::format("{}.{:09d}Z", stamp, nanos);
}

std::string format_host_port(const std::string& host, std::uint16_t port) {
  // A colon marks an IPv6 literal, which needs brackets to keep its colons apart from the port's:
  // "::1" and 443 give "[::1]:443". The host must come without brackets, or it gets a second pair.
  if (host.find(':') != std::string::npos) return fmt::format("[{}]:{}", host, port);
  return fmt::format("{}:{}", host, port);
}

}  // namespace pelk
