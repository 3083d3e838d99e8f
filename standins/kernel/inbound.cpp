// The proxy listeners: HTTP (CONNECT and absolute-URI requests) and SOCKS5 on one mixed port,
// and the forwarding of an accepted connection to its outbound.
#include <fmt/format.h>

#include <algorithm>
#include <array>

#include "standins/kernel/config.h"
#include "standins/kernel/control.h"
#include "standins/kernel/kernel.h"
#include "standins/kernel/log.h"
#include "standins/kernel/net.h"

namespace pelk {
namespace {

constexpr auto kDialTimeout = std::chrono::seconds(10);
constexpr auto kLookupTimeout = std::chrono::seconds(5);
// Applies separately to the wait for the first byte on a mixed port and to the HTTP head or SOCKS
// negotiation that follows.
constexpr auto kHandshakeTimeout = std::chrono::seconds(30);
constexpr size_t kMaxRequestHead = 64 * 1024;

asio::awaitable<bool> send(tcp::socket& sock, std::string_view data) {
  boost::system::error_code ec;
  co_await asio::async_write(sock, asio::buffer(data.data(), data.size()),
                             asio::redirect_error(asio::use_awaitable, ec));
  co_return !ec;
}

// The error_code overload does not throw, so this can run on a socket that is already closed, as
// happens when both pumps fail.
void close_quietly(tcp::socket& s) {
  boost::system::error_code ec;
  s.close(ec);
}

// Copies one direction until it ends; an orderly end half-closes the other side, anything else
// (a reset, or a close from the controller) closes both so the opposite direction ends too.
asio::awaitable<void> pump(Kernel& k, std::shared_ptr<Connection> conn, tcp::socket& from, tcp::socket& to,
                           bool upload, bool& done, asio::steady_timer& waiter) {
  std::array<char, 16384> buf;
  for (;;) {
    boost::system::error_code ec;
    // Each pass writes out what it read before reading again, so a slow receiver holds back the
    // sender and at most 16 KiB per direction waits here.
    size_t n = co_await from.async_read_some(asio::buffer(buf), asio::redirect_error(asio::use_awaitable, ec));
    if (ec) {
      if (ec == asio::error::eof) {
        boost::system::error_code ig;
        to.shutdown(tcp::socket::shutdown_send, ig);
      } else {
        close_quietly(from);
        close_quietly(to);
      }
      break;
    }
    // Counted on reading, before the write, so the totals include a last block that could not be
    // delivered.
    k.count(*conn, upload ? n : 0, upload ? 0 : n);
    co_await asio::async_write(to, asio::buffer(buf.data(), n), asio::redirect_error(asio::use_awaitable, ec));
    if (ec) {
      close_quietly(from);
      close_quietly(to);
      break;
    }
  }
  // The flag must be set before the cancel: relay tests it after waking, and if relay is not
  // waiting yet the cancel wakes nobody and the flag alone tells it to stop.
  done = true;
  waiter.cancel();
}

// Runs the upload as a detached coroutine and the download inline. The detached pump holds
// references to both sockets and to locals of this frame, so relay must not return before up_done
// is set, even if the download ended long before.
asio::awaitable<void> relay(Kernel& k, std::shared_ptr<Connection> conn, tcp::socket& client, tcp::socket& remote) {
  auto ex = co_await asio::this_coro::executor;
  bool up_done = false, down_done = false;
  // A timer that never expires serves as a signal: its wait ends when pump cancels it.
  asio::steady_timer up_waiter(ex, asio::steady_timer::time_point::max());
  asio::steady_timer down_waiter(ex, asio::steady_timer::time_point::max());
  asio::co_spawn(ex, pump(k, conn, client, remote, true, up_done, up_waiter), asio::detached);
  co_await pump(k, conn, remote, client, false, down_done, down_waiter);
  while (!up_done) {
    boost::system::error_code ec;
    co_await up_waiter.async_wait(asio::redirect_error(asio::use_awaitable, ec));
  }
}

std::string describe_match(const MatchResult& m) {
  if (m.rule.empty()) return "";
  return fmt::format(" match {}({})", m.rule, m.payload);
}

// Chains run leaf first, so {"node-a", "auto", "Main"} prints as "Main[node-a]" and a single entry
// prints alone.
std::string chain_text(const std::vector<std::string>& chains) {
  if (chains.empty()) return "";
  std::string out = chains.back();
  if (chains.size() > 1) out += "[" + chains.front() + "]";
  return out;
}

// With no credentials configured nobody has to log in; otherwise a source address inside one of
// the skip prefixes is exempt.
bool auth_required(const Config& c, const asio::ip::address& src) {
  if (c.authentication.empty()) return false;
  std::array<std::uint8_t, 16> b{};
  bool v6 = address_bytes(src, b);
  for (const auto& p : c.skip_auth_prefixes)
    if (p.contains(v6, b)) return false;
  return true;
}

bool credentials_ok(const Config& c, std::string_view user, std::string_view pass) {
  return std::any_of(c.authentication.begin(), c.authentication.end(),
                     [&](const Credential& cr) { return cr.user == user && cr.pass == pass; });
}

// Fills exactly one of dst_ip and host. forward depends on this: when host is empty it
// dereferences dst_ip to get the address to dial.
void set_destination(Metadata& md, const std::string& host) {
  boost::system::error_code ec;
  auto ip = asio::ip::make_address(host, ec);
  if (!ec) md.dst_ip = ip;
  else md.host = lower(host);
}

}  // namespace

// Carries one client connection from decision to end: pick a target, resolve it to a route, dial,
// answer the client in its own protocol, then track and relay. The exits before the relay for a
// failed route, a refusal or a failed dial send a failure reply first. A non-empty forced target
// skips the rules. The caller keeps client alive until this coroutine finishes.
asio::awaitable<void> Kernel::forward(tcp::socket& client, Metadata md, std::string forced,
                                      std::string inbound, std::string inbound_name, ReplyStyle style,
                                      std::string first_bytes) {
  auto ex = co_await asio::this_coro::executor;
  tcp::resolver resolver(ex);
  std::string src = format_host_port(md.src_ip.to_string(), md.src_port);
  std::string dst = md.host.empty() ? format_host_port(md.dst_ip ? md.dst_ip->to_string() : "", md.dst_port)
                                    : format_host_port(md.host, md.dst_port);

  // Callers pass a SOCKS5 reply code whatever the style; for HTTP, code 2 (not allowed) becomes
  // 403 and the others become 502.
  auto reply = [&](bool ok, std::uint8_t socks_code) -> asio::awaitable<void> {
    switch (style) {
      case ReplyStyle::none: break;
      case ReplyStyle::http_connect:
        co_await send(client, ok ? "HTTP/1.1 200 Connection established\r\n\r\n"
                                 : socks_code == 2 ? "HTTP/1.1 403 Forbidden\r\nContent-Length: 0\r\nConnection: close\r\n\r\n"
                                                   : "HTTP/1.1 502 Bad Gateway\r\nContent-Length: 0\r\nConnection: close\r\n\r\n");
        break;
      case ReplyStyle::http_plain:
        // Success sends nothing here, because the origin server's own response is what the client
        // is waiting for.
        if (!ok)
          co_await send(client, socks_code == 2 ? "HTTP/1.1 403 Forbidden\r\nContent-Length: 0\r\nConnection: close\r\n\r\n"
                                                : "HTTP/1.1 502 Bad Gateway\r\nContent-Length: 0\r\nConnection: close\r\n\r\n");
        break;
      case ReplyStyle::socks5: {
        // The length is explicit because the reply contains zero bytes, at which a plain literal
        // would be cut off. The second byte is then replaced by the result code.
        std::string r("\x05\x00\x00\x01\x00\x00\x00\x00\x00\x00", 10);
        r[1] = static_cast<char>(ok ? 0 : socks_code);
        co_await send(client, r);
        break;
      }
    }
  };

  MatchResult m;
  std::string target = forced;
  if (target.empty()) {
    // Matching starts without a lookup. If a rule needs the address, the name is resolved, success
    // or failure is noted in md, and the rules run again with that knowledge. The bound of two
    // rounds ends the loop even if need_ip stays set.
    for (int round = 0; round < 2; ++round) {
      m = match_rules(config(), md);
      if (!m.need_ip) break;
      Deadline d(ex, kLookupTimeout, [&] { resolver.cancel(); });
      auto ip = co_await resolve_first(resolver, md.host);
      if (ip) md.dst_ip = *ip;
      else md.resolve_failed = true;
      if (round == 1) m = match_rules(config(), md);
    }
    target = m.target;
  }
  auto r = route(target);
  if (!r) {
    log::warn("[TCP] {} --> {}{}: {}", src, dst, describe_match(m), r.error().text);
    co_await reply(false, 1);
    co_return;
  }
  if (r->kind == Route::Kind::reject) {
    log::info("[TCP] {} --> {}{} using {}", src, dst, describe_match(m), chain_text(r->chains));
    co_await reply(false, 2);
    co_return;
  }
  // Points into r, which lives until the end of this coroutine. It stays null for a direct route
  // and for an unsupported protocol that is forwarded direct.
  const ProxyDef* via = nullptr;
  if (r->kind == Route::Kind::proxy) {
    via = &*r->leaf;
  } else if (r->kind == Route::Kind::unsupported) {
    if (load_control().refuse_unsupported) {
      log::warn("[TCP] {} --> {} using {}: protocol {} is not spoken by this kernel build", src, dst,
                chain_text(r->chains), r->leaf->type + (r->leaf->tls ? "+tls" : ""));
      co_await reply(false, 1);
      co_return;
    }
    log::warn("[TCP] {} --> {} using {}: protocol {} is not spoken by this kernel build; forwarding direct",
              src, dst, chain_text(r->chains), r->leaf->type + (r->leaf->tls ? "+tls" : ""));
  }
  // The name is preferred even when rule matching has already resolved it, so dial and the proxy
  // behind it receive what the client asked for.
  std::string dial_host = md.host.empty() ? md.dst_ip->to_string() : md.host;
  tcp::socket remote(ex);
  {
    // The inner block ends the deadline together with the dial; if it lived on, it would close
    // remote ten seconds into the transfer.
    Deadline d(ex, kDialTimeout, [&] {
      close_quietly(remote);
      resolver.cancel();
    });
    auto st = co_await dial(remote, resolver, via, dial_host, md.dst_port);
    // Expiry is checked even after a successful dial, since the timer's callback may have closed
    // the socket in the meantime.
    if (!st || d.expired()) {
      log::warn("[TCP] dial {} ({}) {} --> {} error: {}", chain_text(r->chains),
                m.rule.empty() ? target : m.rule, src, dst, d.expired() ? "i/o timeout" : st.error().text);
      co_await reply(false, 5);
      co_return;
    }
  }
  if (!md.dst_ip && !md.resolve_failed) {
    boost::system::error_code ec;
    // On a direct connection the peer is the destination, so its address can be filled in. Through
    // a proxy the peer would be the proxy, so dst_ip stays empty.
    if (!via) {
      auto ep = remote.remote_endpoint(ec);
      if (!ec) md.dst_ip = ep.address();
    }
  }
  co_await reply(true, 0);
  log::info("[TCP] {} --> {}{} using {}", src, dst, describe_match(m), chain_text(r->chains));

  Connection c;
  c.id = new_connection_id();
  c.md = md;
  c.inbound = inbound;
  c.inbound_name = inbound_name;
  c.chains = r->chains;
  c.rule = m.rule.empty() ? (forced.empty() ? "" : "") : m.rule;
  c.rule_payload = m.payload;
  c.start = now_rfc3339();
  // Lets a holder of the tracked connection end it: closing both sockets makes both pumps fail,
  // and relay then returns.
  c.close = [&client, &remote] {
    close_quietly(client);
    close_quietly(remote);
  };
  auto conn = track(std::move(c));
  // These bytes were read along with the request head and do not pass through pump, so they are
  // counted and sent here, ahead of the relay to keep the stream in order.
  if (!first_bytes.empty()) {
    count(*conn, first_bytes.size(), 0);
    if (!co_await send(remote, first_bytes)) {
      untrack(conn->id);
      co_return;
    }
  }
  co_await relay(*this, conn, client, remote);
  // The callback refers to client and remote, which do not outlive this call, while conn is shared
  // and may.
  conn->close = nullptr;
  untrack(conn->id);
}

namespace {

// Reads one request head, checks credentials, then either opens a tunnel for CONNECT or rewrites
// an absolute-URI request for the origin server. Both ways end in forward, and no outbound is
// dialled before the login has passed.
asio::awaitable<void> serve_http(Kernel& k, tcp::socket& sock, Metadata md, const InboundDef& def) {
  std::string buf;
  boost::system::error_code ec;
  size_t n;
  {
    // Confined to this block so that the timer is gone before forwarding starts and cannot close a
    // long-running transfer.
    Deadline d(co_await asio::this_coro::executor, kHandshakeTimeout, [&] { close_quietly(sock); });
    n = co_await asio::async_read_until(sock, asio::dynamic_buffer(buf, kMaxRequestHead), "\r\n\r\n",
                                        asio::redirect_error(asio::use_awaitable, ec));
  }
  if (ec) {
    // not_found means that the buffer reached kMaxRequestHead without a blank line. Other errors
    // leave nobody to answer.
    if (ec == asio::error::not_found)
      co_await send(sock, "HTTP/1.1 431 Request Header Fields Too Large\r\nConnection: close\r\n\r\n");
    co_return;
  }
  // The read may run past the blank line; n counts up to and including it. The remainder is the
  // start of a body or of tunnelled data and must be passed on.
  std::string head = buf.substr(0, n), rest = buf.substr(n);
  std::vector<std::string> lines;
  size_t pos = 0;
  while (pos < head.size()) {
    size_t e = head.find("\r\n", pos);
    if (e == std::string::npos || e == pos) break;
    lines.push_back(head.substr(pos, e - pos));
    pos = e + 2;
  }
  const char* bad = "HTTP/1.1 400 Bad Request\r\nContent-Length: 0\r\nConnection: close\r\n\r\n";
  if (lines.empty()) {
    co_await send(sock, bad);
    co_return;
  }
  std::string method, target, version;
  {
    auto s1 = lines[0].find(' ');
    auto s2 = lines[0].rfind(' ');
    if (s1 == std::string::npos || s2 == s1) {
      co_await send(sock, bad);
      co_return;
    }
    method = lines[0].substr(0, s1);
    target = lines[0].substr(s1 + 1, s2 - s1 - 1);
    version = lines[0].substr(s2 + 1);
  }
  std::vector<std::pair<std::string, std::string>> headers;
  for (size_t i = 1; i < lines.size(); ++i) {
    auto colon = lines[i].find(':');
    if (colon == std::string::npos) {
      co_await send(sock, bad);
      co_return;
    }
    std::string name = lines[i].substr(0, colon);
    std::string value = lines[i].substr(colon + 1);
    // For an all-blank value the search returns npos, and erase then empties the string.
    value.erase(0, value.find_first_not_of(" \t"));
    headers.emplace_back(name, value);
  }
  const Config& cfg = k.config();
  if (auth_required(cfg, md.src_ip)) {
    bool ok = false;
    for (const auto& [name, value] : headers) {
      if (lower(name) != "proxy-authorization") continue;
      if (lower(value.substr(0, 6)) != "basic ") continue;
      std::string decoded = base64_decode(value.substr(6));
      // The first colon separates user from password, so a password may itself contain colons.
      auto colon = decoded.find(':');
      if (colon != std::string::npos && credentials_ok(cfg, decoded.substr(0, colon), decoded.substr(colon + 1)))
        ok = true;
    }
    if (!ok) {
      log::info("[HTTP] {} authentication failed", format_host_port(md.src_ip.to_string(), md.src_port));
      co_await send(sock,
                    "HTTP/1.1 407 Proxy Authentication Required\r\nProxy-Authenticate: Basic realm=\"pelk\"\r\n"
                    "Content-Length: 0\r\nConnection: close\r\n\r\n");
      co_return;
    }
  }
  if (method == "CONNECT") {
    std::string host;
    std::uint16_t port = 0;
    // A CONNECT target has no scheme to supply a default, so the port must be given.
    if (!split_host_port(target, host, port) || host.empty() || port == 0) {
      co_await send(sock, bad);
      co_return;
    }
    set_destination(md, host);
    md.dst_port = port;
    co_await k.forward(sock, md, def.proxy, "HTTPS", def.name, Kernel::ReplyStyle::http_connect, rest);
    co_return;
  }
  // A target such as "/path" names no host to forward to and gets a 400.
  if (lower(target.substr(0, 7)) != "http://") {
    co_await send(sock, bad);
    co_return;
  }
  std::string after = target.substr(7);
  size_t slash = after.find('/');
  std::string authority = after.substr(0, slash);
  std::string path = slash == std::string::npos ? "/" : after.substr(slash);
  // User info is dropped here, so it reaches neither the dialled host nor a generated Host header.
  if (auto at = authority.rfind('@'); at != std::string::npos) authority = authority.substr(at + 1);
  std::string host;
  std::uint16_t port = 80;
  if (!split_host_port(authority, host, port)) {
    host = authority;
    if (host.size() > 2 && host.front() == '[' && host.back() == ']') host = host.substr(1, host.size() - 2);
    // Set again so that the default holds whatever the failed split left in port.
    port = 80;
  }
  if (host.empty() || port == 0) {
    co_await send(sock, bad);
    co_return;
  }
  set_destination(md, host);
  md.dst_port = port;
  std::string out = method + " " + path + " " + version + "\r\n";
  bool has_host = false;
  for (const auto& [name, value] : headers) {
    std::string l = lower(name);
    // These headers concern the hop between client and proxy. Passing them on would hand the proxy
    // credentials to the origin server and contradict the Connection header added below.
    if (l == "proxy-authorization" || l == "proxy-connection" || l == "connection" || l == "keep-alive")
      continue;
    if (l == "host") has_host = true;
    out += name + ": " + value + "\r\n";
  }
  if (!has_host) out += "Host: " + authority + "\r\n";
  // One request per connection: a later request on a kept-alive connection may name another host.
  out += "Connection: close\r\n\r\n";
  co_await k.forward(sock, md, def.proxy, "HTTP", def.name, Kernel::ReplyStyle::http_plain, out + rest);
}

// Succeeds when all n bytes have arrived; an early end of the stream counts as failure.
asio::awaitable<bool> read_n(tcp::socket& sock, void* data, size_t n) {
  boost::system::error_code ec;
  co_await asio::async_read(sock, asio::buffer(data, n), asio::redirect_error(asio::use_awaitable, ec));
  co_return !ec;
}

// Works through the SOCKS5 steps in wire order: method offer, optional password login, then the
// request. Broken or truncated input ends the session without a reply, while a well-formed but
// unacceptable offer, login or request gets its protocol error code.
asio::awaitable<void> serve_socks(Kernel& k, tcp::socket& sock, Metadata md, const InboundDef& def) {
  auto ex = co_await asio::this_coro::executor;
  // Held in an optional so that it can be ended by hand before forward; the callback would
  // otherwise close the client in mid-transfer.
  std::optional<Deadline> d;
  d.emplace(ex, kHandshakeTimeout, [&] { close_quietly(sock); });
  unsigned char hello[2];
  if (!co_await read_n(sock, hello, 2) || hello[0] != 5) co_return;
  std::string methods(hello[1], '\0');
  if (hello[1] && !co_await read_n(sock, methods.data(), hello[1])) co_return;
  bool need_auth = auth_required(k.config(), md.src_ip);
  bool offers_none = methods.find('\x00') != std::string::npos;
  bool offers_pass = methods.find('\x02') != std::string::npos;
  // When a login is required, the password method must be offered. Otherwise either method will
  // do, and an empty offer is refused in both cases.
  if (need_auth ? !offers_pass : !(offers_none || offers_pass)) {
    co_await send(sock, std::string("\x05\xff", 2));
    co_return;
  }
  // A client that offers just the password method still goes through the login exchange when none
  // is required, and whatever it sends is accepted.
  if (need_auth || !offers_none) {
    co_await send(sock, std::string("\x05\x02", 2));
    unsigned char ver_len[2];
    if (!co_await read_n(sock, ver_len, 2) || ver_len[0] != 1) co_return;
    std::string user(ver_len[1], '\0');
    if (ver_len[1] && !co_await read_n(sock, user.data(), user.size())) co_return;
    unsigned char plen;
    if (!co_await read_n(sock, &plen, 1)) co_return;
    std::string pass(plen, '\0');
    if (plen && !co_await read_n(sock, pass.data(), pass.size())) co_return;
    if (need_auth && !credentials_ok(k.config(), user, pass)) {
      log::info("[SOCKS5] {} authentication failed", format_host_port(md.src_ip.to_string(), md.src_port));
      co_await send(sock, std::string("\x01\x01", 2));
      co_return;
    }
    co_await send(sock, std::string("\x01\x00", 2));
  } else {
    co_await send(sock, std::string("\x05\x00", 2));
  }
  unsigned char req[4];
  if (!co_await read_n(sock, req, 4) || req[0] != 5) co_return;
  std::string host;
  if (req[3] == 1) {
    asio::ip::address_v4::bytes_type b;
    if (!co_await read_n(sock, b.data(), b.size())) co_return;
    host = asio::ip::address_v4(b).to_string();
  } else if (req[3] == 4) {
    asio::ip::address_v6::bytes_type b;
    if (!co_await read_n(sock, b.data(), b.size())) co_return;
    host = asio::ip::address_v6(b).to_string();
  } else if (req[3] == 3) {
    unsigned char len;
    if (!co_await read_n(sock, &len, 1) || len == 0) co_return;
    host.assign(len, '\0');
    if (!co_await read_n(sock, host.data(), len)) co_return;
  } else {
    // The address length depends on its type, so with an unknown type the rest of the request
    // cannot be read and the refusal goes out at once.
    co_await send(sock, std::string("\x05\x08\x00\x01\x00\x00\x00\x00\x00\x00", 10));
    co_return;
  }
  unsigned char port_bytes[2];
  if (!co_await read_n(sock, port_bytes, 2)) co_return;
  // Checked after the address and port have been read, so the request is fully consumed before it
  // is refused.
  if (req[1] != 1) {  // only CONNECT; UDP ASSOCIATE and BIND are not offered
    co_await send(sock, std::string("\x05\x07\x00\x01\x00\x00\x00\x00\x00\x00", 10));
    co_return;
  }
  d.reset();
  set_destination(md, host);
  // The port arrives high byte first: 0x01 0xBB gives 443.
  md.dst_port = static_cast<std::uint16_t>((port_bytes[0] << 8) | port_bytes[1]);
  co_await k.forward(sock, md, def.proxy, "Socks5", def.name, Kernel::ReplyStyle::socks5, "");
}

}  // namespace

// Entry point for an accepted connection. The socket is owned by this coroutine and the handlers
// borrow it by reference, so it stays alive until they have finished.
asio::awaitable<void> Kernel::serve_inbound(tcp::socket sock, InboundDef def) {
  Metadata md;
  boost::system::error_code ec;
  auto remote = sock.remote_endpoint(ec);
  if (ec) co_return;
  md.src_ip = remote.address();
  // A configured address can stand in for the source of non-loopback clients, which affects rules,
  // login exemptions and logs. Text that does not parse leaves the real address, and the port is
  // kept either way.
  if (!md.src_ip.is_loopback()) {
    if (auto shown = load_control().lan_source_ip) {
      auto address = asio::ip::make_address(*shown, ec);
      if (!ec) md.src_ip = address;
      ec.clear();
    }
  }
  md.src_port = remote.port();
  md.in_port = def.port;
  bool socks = def.type == "socks";
  if (def.type == "mixed") {
    unsigned char first = 0;
    Deadline d(co_await asio::this_coro::executor, kHandshakeTimeout, [&] { close_quietly(sock); });
    // Peeking leaves the byte in the socket, so the chosen handler reads its protocol from the
    // start. SOCKS5 opens with 0x05, while "GET" opens with 0x47 and goes to HTTP.
    size_t n = co_await sock.async_receive(asio::buffer(&first, 1), tcp::socket::message_peek,
                                           asio::redirect_error(asio::use_awaitable, ec));
    if (ec || n == 0) co_return;
    socks = first == 0x05;
  }
  if (socks) co_await serve_socks(*this, sock, md, def);
  else co_await serve_http(*this, sock, md, def);
}

}  // namespace pelk
