/*
 * Runs a proxy kernel on one asio context: it opens the listening sockets, spawns a coroutine per
 * accepted client, resolves outbound names through groups to a route, and renders its state as
 * JSON. start, apply and patch put a Config in force and then call open_listeners, which reopens
 * sockets only if the listening settings changed. Health loops call measure_delay, group_now reads
 * the recorded delays, and route follows group_now until it reaches a leaf. generation_ ties each
 * health loop to the configuration it was started for, while selected_, history_ and the traffic
 * totals survive a configuration change.
 */
#include "standins/kernel/kernel.h"

#include <fmt/format.h>

#include <random>

#include "standins/kernel/control.h"
#include "standins/kernel/delay.h"
#include "standins/kernel/log.h"
#include "standins/kernel/net.h"

namespace pelk {
namespace {

using nlohmann::json;

const char* kBuiltins[] = {"DIRECT", "REJECT", "REJECT-DROP", "PASS", "COMPATIBLE"};

// Types outside the table only get their first letter raised, so "pass" becomes "Pass"; proxy_json
// relies on this for PASS and COMPATIBLE.
std::string proxy_type_display(const std::string& type) {
  static const std::map<std::string, std::string> names = {
      {"direct", "Direct"},     {"reject", "Reject"},       {"dns", "Dns"},
      {"http", "Http"},         {"socks5", "Socks5"},       {"socks4", "Socks4"},
      {"ss", "Shadowsocks"},    {"ssr", "ShadowsocksR"},    {"vmess", "Vmess"},
      {"vless", "Vless"},       {"trojan", "Trojan"},       {"snell", "Snell"},
      {"hysteria", "Hysteria"}, {"hysteria2", "Hysteria2"}, {"tuic", "Tuic"},
      {"wireguard", "WireGuard"}, {"ssh", "Ssh"},           {"mieru", "Mieru"},
      {"anytls", "AnyTLS"},     {"select", "Selector"},     {"url-test", "URLTest"},
      {"fallback", "Fallback"}, {"load-balance", "LoadBalance"}, {"relay", "Relay"}};
  auto it = names.find(type);
  if (it != names.end()) return it->second;
  std::string out = type;
  // The cast to unsigned char matters because toupper is undefined for negative char values other
  // than EOF.
  if (!out.empty()) out[0] = static_cast<char>(std::toupper(static_cast<unsigned char>(out[0])));
  return out;
}

// Base that start and apply overlay with the configured keys, so the reported section has these
// keys even when the document leaves them out.
json tun_defaults() {
  return json{{"enable", false},          {"device", ""},
              {"stack", "gVisor"},        {"dns-hijack", json::array()},
              {"auto-route", false},      {"auto-detect-interface", false},
              {"strict-route", false},    {"mtu", 9000}};
}

std::string listener_label(const std::string& type) {
  if (type == "mixed") return "Mixed(http+socks)";
  if (type == "http") return "HTTP";
  return "SOCKS";
}

}  // namespace

// Builds a random version 4 UUID from two 64-bit draws. The generator is static and has no lock,
// so calls must stay on one thread.
std::string new_connection_id() {
  static std::mt19937_64 rng{std::random_device{}()};
  std::uniform_int_distribution<std::uint64_t> d;
  std::uint64_t a = d(rng), b = d(rng);
  // Clears bits 12 to 15 and sets them to 4, which fixes the 13th hex digit as the UUID version.
  a = (a & 0xffffffffffff0fffULL) | 0x0000000000004000ULL;
  // Forces the top two bits to binary 10, the UUID variant. A leading digit of f becomes 3 after
  // the mask and b after the OR, so this digit is one of 8, 9, a or b.
  b = (b & 0x3fffffffffffffffULL) | 0x8000000000000000ULL;
  // Padding each half to 16 digits keeps the substr offsets below valid when a draw has leading
  // zeros.
  std::string hex = fmt::format("{:016x}{:016x}", a, b);
  return hex.substr(0, 8) + "-" + hex.substr(8, 4) + "-" + hex.substr(12, 4) + "-" + hex.substr(16, 4) +
         "-" + hex.substr(20, 12);
}

// config_ stays null until start or apply runs, so members that read the configuration must not be
// called before then. Spawned coroutines use this object, so it must outlive them.
Kernel::Kernel(asio::io_context& io, std::string work_dir) : io_(io), work_dir_(std::move(work_dir)) {}

Kernel::~Kernel() = default;

void Kernel::start(Config config) {
  config_ = std::make_unique<Config>(std::move(config));
  tun_ = tun_defaults();
  for (const auto& [k, v] : config_->tun.items()) tun_[k] = v;
  log::Level lvl;
  if (log::parse_level(config_->log_level, lvl)) log::set_level(lvl);
  if (tun_.value("enable", false))
    log::warn("TUN is not available in this kernel build; the TUN section is kept and reported only");
  if (config_->dns.value("enable", false) && config_->dns.contains("listen"))
    log::info("DNS server settings accepted; lookups use the system resolver");
  open_listeners();
  start_health_checks();
}

void Kernel::apply(Config config) {
  auto next = std::make_unique<Config>(std::move(config));
  // Health loops of the old configuration compare their own number with this one and end. It must
  // rise before start_health_checks, or the new loops would carry the old number and run beside
  // the old ones.
  ++generation_;
  // This destroys the previous Config, so a coroutine must not hold a pointer or reference into it
  // across a co_await.
  config_ = std::move(next);
  // The reported section is rebuilt from the new document, which drops TUN values set earlier
  // through patch.
  tun_ = tun_defaults();
  for (const auto& [k, v] : config_->tun.items()) tun_[k] = v;
  log::Level lvl;
  if (log::parse_level(config_->log_level, lvl)) log::set_level(lvl);
  open_listeners();
  start_health_checks();
}

void Kernel::stop() {
  ++generation_;
  // Without this, a later start with the same ports would match the old signature and return from
  // open_listeners with no socket open.
  listen_signature_.clear();
  close_listeners();
  close_all_connections();
}

// ---- listeners ----

void Kernel::close_listeners() {
  // Closing cancels the pending accept, and the loop then finds its acceptor closed and returns.
  // Each loop holds its own shared_ptr, so clearing the vector does not destroy an acceptor still
  // in use.
  for (auto& a : acceptors_) {
    boost::system::error_code ec;
    a->close(ec);
  }
  acceptors_.clear();
}

void Kernel::open_listeners() {
  const Config& c = *config_;
  std::string host = c.inbound_host();
  // The signature covers what decides the sockets: host, ports and the raw listener and tunnel
  // lists. A change to the rules alone gives the same text and leaves the listeners running.
  json sig = {{"host", host}, {"mixed", c.mixed_port}, {"http", c.http_port}, {"socks", c.socks_port},
              {"listeners", c.raw.value("listeners", json())}, {"tunnels", c.raw.value("tunnels", json())}};
  std::string signature = sig.dump();
  if (signature == listen_signature_) return;
  // The old sockets go first because a port kept in the new set may otherwise still be in use at
  // bind.
  close_listeners();
  listen_signature_ = signature;

  // Returns null after logging a failure, so the callers skip that one listener and still open the
  // rest.
  auto open = [&](const std::string& bind_host, std::uint16_t port,
                  const std::string& label) -> std::shared_ptr<tcp::acceptor> {
    boost::system::error_code ec;
    auto ip = asio::ip::make_address(bind_host, ec);
    if (ec) {
      log::error("Start {} server error: invalid listen address {}", label, bind_host);
      return nullptr;
    }
    auto acc = std::make_shared<tcp::acceptor>(io_);
    tcp::endpoint ep(ip, port);
    acc->open(ep.protocol(), ec);
    // Address reuse has to be set before bind to have an effect. Each step runs only if the one
    // before succeeded, so ec keeps the first error for the log.
    if (!ec) acc->set_option(asio::socket_base::reuse_address(true), ec);
    if (!ec) acc->bind(ep, ec);
    if (!ec) acc->listen(asio::socket_base::max_listen_connections, ec);
    if (ec) {
      log::error("Start {} server error: listen tcp {}: {}", label, format_host_port(bind_host, port),
                 ec.message());
      return nullptr;
    }
    return acc;
  };

  std::vector<InboundDef> inbounds;
  // A port of 0 turns the default listener off.
  if (c.mixed_port) inbounds.push_back({"DEFAULT-MIXED", "mixed", host, c.mixed_port, ""});
  if (c.http_port) inbounds.push_back({"DEFAULT-HTTP", "http", host, c.http_port, ""});
  if (c.socks_port) inbounds.push_back({"DEFAULT-SOCKS", "socks", host, c.socks_port, ""});
  for (const auto& l : c.listeners) inbounds.push_back(l);
  for (const auto& def : inbounds) {
    std::string label = listener_label(def.type);
    auto acc = open(def.host, def.port, label);
    if (!acc) continue;
    // The port is read back from the socket, so a definition with port 0 logs the one the system
    // picked.
    log::info("{} proxy listening at: {}", label, format_host_port(def.host, acc->local_endpoint().port()));
    acceptors_.push_back(acc);
    // The coroutine takes def by value, since the inbounds vector is gone once this function
    // returns.
    asio::co_spawn(io_, accept_loop(acc, def), asio::detached);
  }
  for (const auto& t : c.tunnels) {
    if (t.udp) log::warn("Tunnel {} --> {}: UDP is not forwarded by this kernel build",
                         format_host_port(t.listen_host, t.listen_port),
                         format_host_port(t.target_host, t.target_port));
    if (!t.tcp) continue;
    auto acc = open(t.listen_host, t.listen_port, "Tunnel");
    if (!acc) continue;
    log::info("Tunnel(tcp/{}) proxy listening at: {}", format_host_port(t.target_host, t.target_port),
              format_host_port(t.listen_host, t.listen_port));
    acceptors_.push_back(acc);
    asio::co_spawn(io_, tunnel_loop(acc, t), asio::detached);
  }
}

asio::awaitable<void> Kernel::accept_loop(std::shared_ptr<tcp::acceptor> acceptor, InboundDef def) {
  for (;;) {
    boost::system::error_code ec;
    tcp::socket sock = co_await acceptor->async_accept(asio::redirect_error(asio::use_awaitable, ec));
    if (ec) {
      // A closed acceptor means close_listeners ran and the loop is done; other errors concern a
      // single accept, so the loop goes on.
      if (!acceptor->is_open()) co_return;
      continue;
    }
    asio::co_spawn(io_, serve_inbound(std::move(sock), def), asio::detached);
  }
}

namespace {
// Describes the client and the fixed target, then hands over to forward. forward takes the socket
// by reference, so this frame must own it until the co_await completes.
asio::awaitable<void> serve_tunnel(Kernel& k, tcp::socket sock, TunnelDef def) {
  Metadata md;
  boost::system::error_code ec;
  auto remote = sock.remote_endpoint(ec);
  // The endpoint can no longer be read if the client has already disconnected.
  if (ec) co_return;
  md.src_ip = remote.address();
  md.src_port = remote.port();
  md.in_port = def.listen_port;
  // A parse error here is not a failure: it means the target is a host name, which goes into
  // md.host instead of md.dst_ip.
  auto ip = asio::ip::make_address(def.target_host, ec);
  if (!ec) md.dst_ip = ip;
  else md.host = def.target_host;
  md.dst_port = def.target_port;
  std::string forced = def.proxy.empty() ? "DIRECT" : def.proxy;
  co_await k.forward(sock, md, forced, "Tunnel", "", Kernel::ReplyStyle::none, "");
}
}  // namespace

asio::awaitable<void> Kernel::tunnel_loop(std::shared_ptr<tcp::acceptor> acceptor, TunnelDef def) {
  for (;;) {
    boost::system::error_code ec;
    tcp::socket sock = co_await acceptor->async_accept(asio::redirect_error(asio::use_awaitable, ec));
    if (ec) {
      if (!acceptor->is_open()) co_return;
      continue;
    }
    asio::co_spawn(io_, serve_tunnel(*this, std::move(sock), def), asio::detached);
  }
}

// ---- groups ----

void Kernel::start_health_checks() {
  // Only these two types choose by measured delay. Each loop gets the current generation_, so
  // callers that replace the configuration raise it first.
  for (const auto& g : config_->groups)
    if (g.type == "url-test" || g.type == "fallback")
      asio::co_spawn(io_, health_loop(g.name, generation_), asio::detached);
}

// Tests the members one after another, sleeps, and repeats until the generation changes or the
// group is gone. A sleeping loop notices either only when its timer fires.
asio::awaitable<void> Kernel::health_loop(std::string group, std::uint64_t generation) {
  asio::steady_timer timer(io_);
  for (;;) {
    if (generation != generation_) co_return;
    // Looked up by name in every round because patch can change the configuration without a new
    // generation.
    const GroupDef* g = config_->find_group(group);
    if (!g) co_return;
    // The settings are copied because g may dangle once a co_await lets apply or patch run.
    std::string url = g->url;
    auto timeout = std::chrono::milliseconds(g->timeout_ms);
    // The floor of one second keeps an interval of 0 or less from turning into a tight loop.
    int interval = std::max(g->interval_s, 1);
    std::vector<std::string> members = g->members;
    for (const auto& m : members) {
      if (generation != generation_) co_return;
      co_await measure_delay(*this, m, url, {}, timeout);
    }
    // The wait starts after the last test, so a round lasts the interval plus the time the tests
    // took.
    timer.expires_after(std::chrono::seconds(interval));
    boost::system::error_code ec;
    co_await timer.async_wait(asio::redirect_error(asio::use_awaitable, ec));
  }
}

bool Kernel::has_outbound(const std::string& name) const {
  for (const char* b : kBuiltins)
    if (name == b) return true;
  return name == "GLOBAL" || config_->find_proxy(name) || config_->find_group(name);
}

// A configured group named GLOBAL takes precedence over the built-in one, which lists DIRECT,
// REJECT, then proxies and groups in configuration order. An unknown name gives an empty list.
std::vector<std::string> Kernel::group_members(const std::string& group) const {
  if (const GroupDef* g = config_->find_group(group)) return g->members;
  if (group != "GLOBAL") return {};
  std::vector<std::string> all = {"DIRECT", "REJECT"};
  for (const auto& p : config_->proxies) all.push_back(p.name);
  for (const auto& g : config_->groups) all.push_back(g.name);
  return all;
}

// Works out the current member on each call instead of storing it. Returns nullopt for a name that
// is no group and for a group without members.
std::optional<std::string> Kernel::group_now(const std::string& name) const {
  const GroupDef* g = config_->find_group(name);
  if (!g && name != "GLOBAL") return std::nullopt;
  std::vector<std::string> members = group_members(name);
  if (members.empty()) return std::nullopt;
  std::string type = g ? g->type : "select";
  // Keeps two cases apart: nullopt for a member never tested, and 0 for one whose last test
  // failed.
  auto last_delay = [&](const std::string& m) -> std::optional<int> {
    auto it = history_.find(m);
    if (it == history_.end() || it->second.empty()) return std::nullopt;
    return it->second.back().delay;
  };
  if (type == "select") {
    auto it = selected_.find(name);
    // A remembered choice counts only while it is still a member. After a configuration change
    // drops it, the first member is used, but the entry stays and applies again if the member
    // returns.
    if (it != selected_.end() && std::find(members.begin(), members.end(), it->second) != members.end())
      return it->second;
    return members.front();
  }
  if (type == "url-test") {
    std::string best = members.front();
    int best_delay = 0;
    for (const auto& m : members) {
      auto d = last_delay(m);
      // A later member must beat the best so far by more than the tolerance. With tolerance 50 and
      // delays 200, 170 and 120, the second fails (220 is not below 200) and the third wins (170
      // is). Untested and failed members are passed over; if none qualifies, the first member
      // stands.
      if (d && *d > 0 && (best_delay == 0 || *d + g->tolerance_ms < best_delay)) {
        best = m;
        best_delay = *d;
      }
    }
    return best;
  }
  if (type == "fallback") {
    for (const auto& m : members) {
      auto d = last_delay(m);
      // An untested member counts as usable, so before any test the first one is taken. With last
      // delays 0, none, 80 the second is chosen.
      if (!d || *d > 0) return m;
    }
    return members.front();
  }
  // Other group types, such as load-balance and relay, resolve to their first member here.
  return members.front();
}

// Follows group choices from name down to a built-in or a configured proxy, noting each name
// passed. An unknown name is an error, while an empty group yields a reject route.
base::Result<Route> Kernel::route(const std::string& name) const {
  Route r;
  std::string cur = name;
  // The bound ends the walk when groups refer to each other in a circle.
  for (int depth = 0; depth < 64; ++depth) {
    r.chains.push_back(cur);
    if (cur == "DIRECT" || cur == "COMPATIBLE" || cur == "PASS") {
      r.kind = Route::Kind::direct;
      break;
    }
    if (cur == "REJECT" || cur == "REJECT-DROP") {
      r.kind = Route::Kind::reject;
      break;
    }
    if (const ProxyDef* p = config_->find_proxy(cur)) {
      if (p->type == "direct") r.kind = Route::Kind::direct;
      else if (p->type == "reject") r.kind = Route::Kind::reject;
      else if ((p->type == "http" || p->type == "socks5") && !p->tls) r.kind = Route::Kind::proxy;
      else r.kind = Route::Kind::unsupported;
      r.leaf = *p;
      break;
    }
    if (config_->find_group(cur) || cur == "GLOBAL") {
      auto now = group_now(cur);
      if (!now) {
        r.kind = Route::Kind::reject;  // a group without members has no way out
        break;
      }
      cur = *now;
      continue;
    }
    return base::fail(fmt::format("proxy {} not found", cur));
  }
  // The walk collected names from the outside in, and the result lists the leaf first: GLOBAL,
  // Auto, node becomes node, Auto, GLOBAL.
  std::reverse(r.chains.begin(), r.chains.end());
  return r;
}

// The checks come before the write, so a refused request leaves the earlier choice in place. A
// configured GLOBAL must also be of type select.
base::Status Kernel::select(const std::string& group, const std::string& member) {
  const GroupDef* g = config_->find_group(group);
  if (!g && group != "GLOBAL") return base::fail("resource not found");
  if (g && g->type != "select") return base::fail("Must be a Selector");
  auto members = group_members(group);
  if (std::find(members.begin(), members.end(), member) == members.end())
    return base::fail("Selector update error: proxy not exist");
  selected_[group] = member;
  log::info("[Proxy] {} selected {}", group, member);
  return {};
}

void Kernel::record_delay(const std::string& name, int delay_ms) {
  auto& h = history_[name];
  // New records go to the back, where group_now and proxy_json read the latest; the loop below
  // drops the oldest beyond ten.
  h.push_back({now_rfc3339(), delay_ms});
  while (h.size() > 10) h.pop_front();
}

json Kernel::proxy_json(const std::string& name) const {
  json out = {{"name", name}, {"udp", false}, {"xudp", false}, {"tfo", false}, {"mptcp", false},
              {"smux", false}, {"interface", ""}, {"dialer-proxy", ""}, {"extra", json::object()},
              {"id", ""}};
  json history = json::array();
  // A name without history is reported alive, and otherwise the last test decides.
  bool alive = true;
  if (auto it = history_.find(name); it != history_.end()) {
    for (const auto& h : it->second) history.push_back({{"time", h.time}, {"delay", h.delay}});
    if (!it->second.empty()) alive = it->second.back().delay > 0;
  }
  out["history"] = history;
  out["alive"] = alive;
  if (const ProxyDef* p = config_->find_proxy(name)) {
    out["type"] = proxy_type_display(p->type);
    return out;
  }
  const GroupDef* g = config_->find_group(name);
  if (g || name == "GLOBAL") {
    out["type"] = g ? proxy_type_display(g->type) : "Selector";
    out["all"] = group_members(name);
    auto now = group_now(name);
    out["now"] = now ? *now : "";
    out["hidden"] = false;
    out["icon"] = "";
    if (g && (g->type == "url-test" || g->type == "fallback")) out["testUrl"] = g->url;
    return out;
  }
  // The name must be a built-in by this point, because an unknown one would be reported as
  // RejectDrop. has_outbound can check it beforehand.
  if (name == "DIRECT" || name == "COMPATIBLE" || name == "PASS") out["type"] = proxy_type_display(name == "DIRECT" ? "direct" : name == "PASS" ? "pass" : "compatible");
  else out["type"] = name == "REJECT" ? "Reject" : "RejectDrop";
  out["udp"] = true;
  return out;
}

json Kernel::proxies_json() const {
  json all = json::object();
  for (const char* b : kBuiltins) all[b] = proxy_json(b);
  for (const auto& p : config_->proxies) all[p.name] = proxy_json(p.name);
  for (const auto& g : config_->groups) all[g.name] = proxy_json(g.name);
  // A configured group named GLOBAL is already in the object; this adds the built-in one
  // otherwise.
  if (!all.contains("GLOBAL")) all["GLOBAL"] = proxy_json("GLOBAL");
  return json{{"proxies", all}};
}

json Kernel::configs_json() const {
  const Config& c = *config_;
  json skip = json::array();
  if (auto it = c.raw.find("skip-auth-prefixes"); it != c.raw.end() && it->is_array()) skip = *it;
  return json{{"port", c.http_port},
              {"socks-port", c.socks_port},
              {"redir-port", 0},
              {"tproxy-port", 0},
              {"mixed-port", c.mixed_port},
              {"tun", tun_},
              {"allow-lan", c.allow_lan},
              {"skip-auth-prefixes", skip},
              {"bind-address", c.bind_address},
              {"inbound-tfo", false},
              {"inbound-mptcp", false},
              {"mode", c.mode},
              {"unified-delay", c.unified_delay},
              {"log-level", c.log_level},
              {"ipv6", c.ipv6},
              {"interface-name", ""},
              {"sniffing", false},
              {"tcp-concurrent", false}};
}

// Builds and checks the whole result before changing any member, so a rejected body leaves the
// kernel as it was. Top-level keys replace the old value whole.
base::Status Kernel::patch(const json& body, bool keep_tun) {
  if (!body.is_object()) return base::fail("Body invalid");
  Config next = *config_;
  json raw = next.raw;
  for (const auto& [key, value] : body.items()) {
    if (key == "tun") continue;
    raw[key] = value;
  }
  // Starts from the reported section, so keys the body omits keep their present values.
  json tun = tun_;
  if (auto it = body.find("tun"); it != body.end()) {
    if (!it->is_object()) return base::fail("Body invalid");
    for (const auto& [k, v] : it->items()) tun[k] = v;
  }
  auto rebuilt = build_config(raw, work_dir_);
  if (!rebuilt) return base::fail("Body invalid");
  // This second build only validates the merged TUN section, and its result is discarded. It runs
  // even with keep_tun set, so a bad section is still refused.
  json tun_check = raw;
  tun_check["tun"] = tun;
  if (!build_config(tun_check, work_dir_)) return base::fail("Body invalid");
  // The Config keeps its original TUN section; the patched one lives in tun_ alone.
  rebuilt->tun = next.tun;
  *config_ = std::move(*rebuilt);
  log::Level lvl;
  if (log::parse_level(config_->log_level, lvl)) log::set_level(lvl);
  if (!keep_tun) {
    bool was = tun_.value("enable", false);
    tun_ = tun;
    bool now = tun_.value("enable", false);
    if (was != now) log::info("TUN {} (reported only: this kernel build creates no device)", now ? "enabled" : "disabled");
  }
  // Sockets are reopened only if the patch altered a listening setting; a new log level, for
  // example, leaves them alone.
  open_listeners();
  return {};
}

// ---- connections ----

std::shared_ptr<Connection> Kernel::track(Connection c) {
  // The map and the caller share ownership, so the record stays valid for the caller after
  // untrack.
  auto ptr = std::make_shared<Connection>(std::move(c));
  connections_[ptr->id] = ptr;
  return ptr;
}

void Kernel::untrack(const std::string& id) { connections_.erase(id); }

// The totals are kept apart from the connections, so they do not fall when a connection is
// untracked.
void Kernel::count(Connection& c, std::uint64_t up, std::uint64_t down) {
  c.upload += up;
  c.download += down;
  upload_total_ += up;
  download_total_ += down;
}

json Kernel::connections_json() const {
  json list = json::array();
  std::vector<std::shared_ptr<Connection>> ordered;
  for (const auto& [id, c] : connections_) ordered.push_back(c);
  // The map is ordered by id, which says nothing about age. start is compared as text, so the
  // order is by time only while the strings share one format and offset.
  std::sort(ordered.begin(), ordered.end(), [](const auto& a, const auto& b) { return a->start < b->start; });
  for (const auto& c : ordered) {
    const Metadata& md = c->md;
    json meta = {{"network", md.network},
                 {"type", c->inbound},
                 {"sourceIP", md.src_ip.to_string()},
                 {"destinationIP", md.dst_ip ? md.dst_ip->to_string() : ""},
                 {"sourcePort", std::to_string(md.src_port)},
                 {"destinationPort", std::to_string(md.dst_port)},
                 {"inboundIP", ""},
                 {"inboundPort", std::to_string(md.in_port)},
                 {"inboundName", c->inbound_name},
                 {"inboundUser", ""},
                 {"host", md.host},
                 {"dnsMode", "normal"},
                 {"uid", 0},
                 {"process", ""},
                 {"processPath", ""},
                 {"specialProxy", ""},
                 {"specialRules", ""},
                 {"remoteDestination", ""},
                 {"dscp", 0},
                 {"sniffHost", ""}};
    list.push_back({{"id", c->id},
                    {"metadata", meta},
                    {"upload", c->upload},
                    {"download", c->download},
                    {"start", c->start},
                    {"chains", c->chains},
                    {"rule", c->rule},
                    {"rulePayload", c->rule_payload}});
  }
  return json{{"downloadTotal", download_total_},
              {"uploadTotal", upload_total_},
              {"connections", list},
              {"memory", 0}};
}

bool Kernel::close_connection(const std::string& id) {
  auto it = connections_.find(id);
  if (it == connections_.end()) return false;
  // This copy keeps the record and its callback alive if close leads to untrack. The entry is not
  // erased here, and true means the id was found, even if no callback is set.
  auto c = it->second;
  if (c->close) c->close();
  return true;
}

void Kernel::close_all_connections() {
  // The callbacks run over a copy because one that untracks its connection would invalidate an
  // iterator into connections_.
  std::vector<std::shared_ptr<Connection>> all;
  for (const auto& [id, c] : connections_) all.push_back(c);
  for (const auto& c : all)
    if (c->close) c->close();
}

}  // namespace pelk
