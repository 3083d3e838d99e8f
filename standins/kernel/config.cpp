#include "standins/kernel/config.h"

#include <fmt/format.h>
#include <yaml-cpp/yaml.h>

#include <algorithm>
#include <cctype>
#include <fstream>
#include <functional>
#include <regex>
#include <set>
#include <sstream>

#include "standins/kernel/asio.h"
#include "standins/kernel/log.h"

namespace pelk {
namespace {

const std::set<std::string, std::less<>> kProxyTypes = {
    "direct", "reject",      "dns",         "http",     "socks5",    "socks4",     "ss",
    "ssr",    "vmess",       "vless",       "trojan",   "snell",     "hysteria",   "hysteria2",
    "tuic",   "wireguard",   "ssh",         "mieru",    "anytls",    "sudoku",     "naive",
    "masque", "openconnect", "openvpn",     "shadowquic", "gost-relay", "trusttunnel",
    "tailscale", "easytier", "zerotier",    "vexpath"};

// Types that join a virtual network or carry their endpoint elsewhere: no server/port needed.
const std::set<std::string, std::less<>> kNoServer = {"direct", "reject", "dns", "tailscale",
                                                      "easytier", "zerotier"};
const std::set<std::string, std::less<>> kNoPort = {"direct",   "reject",    "dns",
                                                    "tailscale", "easytier", "zerotier",
                                                    "openconnect", "wireguard", "mieru",
                                                    "hysteria2"};
const std::set<std::string, std::less<>> kGroupTypes = {"select", "url-test", "fallback",
                                                        "load-balance", "relay"};
// Names every configuration has without declaring them.
const std::set<std::string, std::less<>> kBuiltinTargets = {"DIRECT", "REJECT", "REJECT-DROP",
                                                            "PASS", "COMPATIBLE"};
const std::set<std::string, std::less<>> kRuleKinds = {
    "DOMAIN",  "DOMAIN-SUFFIX", "DOMAIN-KEYWORD", "DOMAIN-REGEX", "IP-CIDR",      "IP-CIDR6",
    "SRC-IP-CIDR", "GEOIP",     "RULE-SET",       "DST-PORT",     "SRC-PORT",     "IN-PORT",
    "NETWORK", "PROCESS-NAME",  "PROCESS-PATH",   "AND",          "OR",           "NOT",
    "MATCH"};
const std::set<std::string, std::less<>> kServedListeners = {"mixed", "http", "socks", "socks5"};
const std::set<std::string, std::less<>> kOtherListeners = {
    "redir", "tproxy", "tun", "shadowsocks", "vmess", "vless", "trojan", "tuic", "hysteria2",
    "tunnel", "anytls", "mieru", "sudoku"};

std::string trim(std::string_view s) {
  size_t b = 0, e = s.size();
  while (b < e && std::isspace(static_cast<unsigned char>(s[b]))) ++b;
  while (e > b && std::isspace(static_cast<unsigned char>(s[e - 1]))) --e;
  return std::string(s.substr(b, e - b));
}

std::string upper(std::string s) {
  for (auto& c : s) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  return s;
}

// ---- YAML to JSON ----

bool all_digits(std::string_view s) {
  return !s.empty() && std::all_of(s.begin(), s.end(), [](char c) { return c >= '0' && c <= '9'; });
}

json yaml_scalar(const YAML::Node& node) {
  const std::string& s = node.Scalar();
  if (node.Tag() == "!") return s;  // quoted: always text
  if (s == "~" || s == "null" || s == "Null" || s == "NULL") return nullptr;
  if (s == "true" || s == "True" || s == "TRUE") return true;
  if (s == "false" || s == "False" || s == "FALSE") return false;
  std::string_view digits = s;
  if (!digits.empty() && (digits[0] == '-' || digits[0] == '+')) digits.remove_prefix(1);
  if (all_digits(digits) && digits.size() <= 18) return std::stoll(s);
  static const std::regex kFloat(R"([-+]?(\.[0-9]+|[0-9]+(\.[0-9]*)?)([eE][-+]?[0-9]+)?)");
  if (std::regex_match(s, kFloat)) return std::stod(s);
  return s;
}

base::Result<json> yaml_to_json(const YAML::Node& node, int depth) {
  if (depth > 64) return base::fail("document nested too deeply");
  switch (node.Type()) {
    case YAML::NodeType::Undefined:
    case YAML::NodeType::Null: return json(nullptr);
    case YAML::NodeType::Scalar: return yaml_scalar(node);
    case YAML::NodeType::Sequence: {
      json out = json::array();
      for (const auto& item : node) out.push_back(TRY(yaml_to_json(item, depth + 1)));
      return out;
    }
    case YAML::NodeType::Map: {
      json out = json::object();
      for (const auto& kv : node) {
        if (!kv.first.IsScalar()) return base::fail("mapping keys must be scalars");
        std::string key = kv.first.Scalar();
        if (out.contains(key)) return base::fail(fmt::format("duplicate key \"{}\"", key));
        out[key] = TRY(yaml_to_json(kv.second, depth + 1));
      }
      return out;
    }
  }
  return json(nullptr);
}

// ---- field readers ----

std::string describe(const json& v) { return v.dump(); }

base::Status read_port(const json& obj, const char* key, std::uint16_t& out, std::string_view where) {
  auto it = obj.find(key);
  if (it == obj.end() || it->is_null()) return {};
  if (!it->is_number_integer() || it->get<long long>() < 0 || it->get<long long>() > 65535)
    return base::fail(fmt::format("{}{}: invalid port {}", where, key, describe(*it)));
  out = static_cast<std::uint16_t>(it->get<long long>());
  return {};
}

base::Status read_bool(const json& obj, const char* key, bool& out, std::string_view where) {
  auto it = obj.find(key);
  if (it == obj.end() || it->is_null()) return {};
  if (!it->is_boolean()) return base::fail(fmt::format("{}{}: must be a boolean", where, key));
  out = it->get<bool>();
  return {};
}

base::Status read_string(const json& obj, const char* key, std::string& out, std::string_view where) {
  auto it = obj.find(key);
  if (it == obj.end() || it->is_null()) return {};
  if (!it->is_string()) return base::fail(fmt::format("{}{}: must be a string", where, key));
  out = it->get<std::string>();
  return {};
}

base::Status read_int(const json& obj, const char* key, int& out, std::string_view where) {
  auto it = obj.find(key);
  if (it == obj.end() || it->is_null()) return {};
  if (!it->is_number_integer() || it->get<long long>() < 0 || it->get<long long>() > 1'000'000'000)
    return base::fail(fmt::format("{}{}: must be a non-negative integer", where, key));
  out = static_cast<int>(it->get<long long>());
  return {};
}

// ---- rules ----

// Splits at commas outside parentheses.
std::vector<std::string> split_top(std::string_view text) {
  std::vector<std::string> out;
  int depth = 0;
  std::string cur;
  for (char c : text) {
    if (c == '(') ++depth;
    if (c == ')') --depth;
    if (c == ',' && depth == 0) {
      out.push_back(trim(cur));
      cur.clear();
    } else {
      cur += c;
    }
  }
  out.push_back(trim(cur));
  return out;
}

bool parse_ports(std::string_view text, std::vector<std::pair<int, int>>& out) {
  std::string s(text);
  std::stringstream ss(s);
  std::string part;
  while (std::getline(ss, part, '/')) {
    part = trim(part);
    auto dash = part.find('-');
    std::string a = part.substr(0, dash), b = dash == std::string::npos ? a : part.substr(dash + 1);
    a = trim(a);
    b = trim(b);
    if (!all_digits(a) || !all_digits(b) || a.size() > 5 || b.size() > 5) return false;
    int lo = std::stoi(a), hi = std::stoi(b);
    if (lo > hi || hi > 65535) return false;
    out.emplace_back(lo, hi);
  }
  return !out.empty();
}

struct RuleContext {
  const std::set<std::string, std::less<>>* targets = nullptr;  // null: rule-set entries (no target)
  const std::map<std::string, RuleSet>* rule_sets = nullptr;
};

// Reads one rule. `with_target` false for the parts of a logical rule and classical rule sets.
base::Result<Rule> parse_rule(std::string_view line, bool with_target, const RuleContext& ctx,
                              int depth) {
  if (depth > 8) return base::fail("nested too deeply");
  std::vector<std::string> f = split_top(line);
  Rule r;
  r.text = std::string(line);
  r.type = upper(f[0]);
  if (!kRuleKinds.contains(r.type)) return base::fail(fmt::format("unsupported rule type {}", f[0]));
  size_t value_fields = r.type == "MATCH" ? 0 : 1;
  size_t need = 1 + value_fields + (with_target ? 1 : 0);
  if (f.size() < need) return base::fail("format invalid");
  if (value_fields) r.payload = f[1];
  if (with_target) r.target = f[need - 1];
  for (size_t i = need; i < f.size(); ++i) {
    std::string opt = lower(f[i]);
    if (opt == "no-resolve") r.no_resolve = true;
    else if (opt == "src") {
    } else if (with_target) {
      return base::fail(fmt::format("unknown option {}", f[i]));
    } else {
      return base::fail("format invalid");
    }
  }
  if (r.type == "MATCH") {
    if (f.size() != need) return base::fail("format invalid");
  } else if (r.payload.empty()) {
    return base::fail("payload is empty");
  }

  if (r.type == "DOMAIN" || r.type == "DOMAIN-SUFFIX" || r.type == "DOMAIN-KEYWORD") {
    r.payload = lower(r.payload);
  } else if (r.type == "DOMAIN-REGEX") {
    try {
      std::regex check(r.payload);
    } catch (const std::regex_error&) {
      return base::fail("invalid regular expression");
    }
  } else if (r.type == "IP-CIDR" || r.type == "IP-CIDR6" || r.type == "SRC-IP-CIDR") {
    r.cidr = Cidr::parse(r.payload);
    if (!r.cidr) return base::fail(fmt::format("invalid CIDR {}", r.payload));
  } else if (r.type == "GEOIP") {
    r.payload = upper(r.payload);
  } else if (r.type == "DST-PORT" || r.type == "SRC-PORT" || r.type == "IN-PORT") {
    if (!parse_ports(r.payload, r.ports)) return base::fail(fmt::format("invalid port {}", r.payload));
  } else if (r.type == "NETWORK") {
    r.payload = lower(r.payload);
    if (r.payload != "tcp" && r.payload != "udp")
      return base::fail(fmt::format("invalid network {}", r.payload));
  } else if (r.type == "RULE-SET") {
    if (!ctx.rule_sets || !ctx.rule_sets->contains(r.payload))
      return base::fail(fmt::format("rule set [{}] not found", r.payload));
  } else if (r.type == "AND" || r.type == "OR" || r.type == "NOT") {
    std::string_view body = r.payload;
    if (body.size() < 2 || body.front() != '(' || body.back() != ')')
      return base::fail("logical payload must be in parentheses");
    body = body.substr(1, body.size() - 2);
    for (const std::string& part : split_top(body)) {
      if (part.size() < 2 || part.front() != '(' || part.back() != ')')
        return base::fail(fmt::format("invalid logical part {}", part));
      r.parts.push_back(TRY(parse_rule(std::string_view(part).substr(1, part.size() - 2), false,
                                       ctx, depth + 1)));
    }
    if (r.parts.empty()) return base::fail("logical rule without parts");
    if (r.type == "NOT" && r.parts.size() != 1) return base::fail("NOT takes exactly one rule");
  }
  if (with_target && ctx.targets && !ctx.targets->contains(r.target))
    return base::fail(fmt::format("proxy [{}] not found", r.target));
  return r;
}

// ---- rule providers ----

base::Status add_rule_set_entry(RuleSet& set, const std::string& raw, const RuleContext& ctx) {
  std::string entry = trim(raw);
  if (entry.empty() || entry[0] == '#') return {};
  if (set.behavior == "domain") {
    DomainEntry d;
    std::string v = lower(entry);
    if (v.starts_with("+.")) {
      d.kind = DomainEntry::Kind::suffix_and_self;
      v = v.substr(2);
    } else if (v.starts_with("*.")) {
      d.kind = DomainEntry::Kind::one_level;
      v = v.substr(2);
    } else if (v.starts_with(".")) {
      d.kind = DomainEntry::Kind::below;
      v = v.substr(1);
    }
    if (v.empty()) return base::fail(fmt::format("invalid domain {}", entry));
    d.domain = v;
    set.domains.push_back(std::move(d));
  } else if (set.behavior == "ipcidr") {
    auto c = Cidr::parse(entry);
    if (!c) return base::fail(fmt::format("invalid CIDR {}", entry));
    set.cidrs.push_back(*c);
  } else {
    auto r = parse_rule(entry, false, ctx, 0);
    if (!r) return base::fail(fmt::format("rule [{}] error: {}", entry, r.error().text));
    set.rules.push_back(std::move(*r));
  }
  return {};
}

base::Result<std::vector<std::string>> read_provider_file(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return base::fail(fmt::format("open {}: no such file", path));
  std::stringstream ss;
  ss << in.rdbuf();
  std::string text = ss.str();
  std::vector<std::string> out;
  auto doc = parse_document(text);
  if (doc && doc->is_object() && doc->contains("payload") && (*doc)["payload"].is_array()) {
    for (const auto& v : (*doc)["payload"]) {
      if (!v.is_string()) return base::fail("payload entries must be strings");
      out.push_back(v.get<std::string>());
    }
    return out;
  }
  std::stringstream lines(text);
  std::string line;
  while (std::getline(lines, line)) out.push_back(line);
  return out;
}

base::Result<RuleSet> parse_provider(const std::string& name, const json& def,
                                     const std::string& base_dir) {
  if (!def.is_object()) return base::fail("must be a mapping");
  RuleSet set;
  set.name = name;
  std::string type, path;
  TRY_STATUS(read_string(def, "type", type, ""));
  TRY_STATUS(read_string(def, "behavior", set.behavior, ""));
  TRY_STATUS(read_string(def, "path", path, ""));
  if (set.behavior != "domain" && set.behavior != "ipcidr" && set.behavior != "classical")
    return base::fail(fmt::format("unsupported behavior type {}", set.behavior));
  RuleContext ctx;
  std::vector<std::string> entries;
  if (type == "inline") {
    auto it = def.find("payload");
    if (it != def.end() && !it->is_null()) {
      if (!it->is_array()) return base::fail("payload must be a list");
      for (const auto& v : *it) {
        if (!v.is_string()) return base::fail("payload entries must be strings");
        entries.push_back(v.get<std::string>());
      }
    }
  } else if (type == "file" || type == "http") {
    if (type == "file" && path.empty()) return base::fail("missing path");
    if (type == "http") {
      std::string url;
      TRY_STATUS(read_string(def, "url", url, ""));
      if (url.empty()) return base::fail("missing url");
    }
    if (!path.empty()) {
      std::string full = (path.starts_with("/") || base_dir.empty()) ? path : base_dir + "/" + path;
      auto read = read_provider_file(full);
      if (read) entries = std::move(*read);
      else if (type == "file") return base::fail(read.error().text);
    }
  } else {
    return base::fail(fmt::format("unsupported vehicle type {}", type));
  }
  for (const auto& e : entries) TRY_STATUS(add_rule_set_entry(set, e, ctx));
  return set;
}

// ---- proxies and groups ----

// A vexpath proxy leaves through its native transport: the kernel needs the whole native object
// (credentials, the one authorised node, the physical interface), never the bare placeholder.
base::Status check_vexpath_native(const json& def, const std::string& where) {
  auto native = def.find("vexpath");
  if (native == def.end() || !native->is_object()) return base::fail(where + "key 'vexpath' missing");
  auto version = native->find("schema_version");
  if (version == native->end() || !version->is_number_integer() || version->get<long long>() != 1)
    return base::fail(where + "vexpath: unsupported schema_version");
  for (const char* key : {"api_origin", "subscription_token", "node_id", "device_name", "native_interface",
                          "native_address", "state_dir"}) {
    auto v = native->find(key);
    if (v == native->end() || !v->is_string() || v->get_ref<const std::string&>().empty())
      return base::fail(fmt::format("{}vexpath: key '{}' missing", where, key));
  }
  auto strict_path = native->find("require_native_path");
  if (strict_path == native->end() || !strict_path->is_boolean())
    return base::fail(where + "vexpath: key 'require_native_path' missing");
  auto bootstrap = native->find("bootstrap");
  if (bootstrap == native->end() || !bootstrap->is_object() || !bootstrap->contains("nodes") ||
      !(*bootstrap)["nodes"].is_array() || (*bootstrap)["nodes"].size() != 1)
    return base::fail(where + "vexpath: bootstrap must name exactly one node");
  return {};
}

base::Result<ProxyDef> parse_proxy(size_t index, const json& def) {
  std::string where = fmt::format("proxy {}: ", index);
  if (!def.is_object()) return base::fail(where + "must be a mapping");
  ProxyDef p;
  if (!def.contains("type") || !def["type"].is_string()) return base::fail(where + "missing type");
  p.type = def["type"].get<std::string>();
  if (!kProxyTypes.contains(p.type))
    return base::fail(fmt::format("{}unsupport proxy type: {}", where, p.type));
  if (!def.contains("name") || !def["name"].is_string() || def["name"].get<std::string>().empty())
    return base::fail(where + "key 'name' missing");
  p.name = def["name"].get<std::string>();
  where = fmt::format("proxy {} ({}): ", index, p.name);
  TRY_STATUS(read_string(def, "server", p.server, where));
  const bool native = p.type == "vexpath";
  if (native) TRY_STATUS(check_vexpath_native(def, where));
  if (p.server.empty() && !native && !kNoServer.contains(p.type)) return base::fail(where + "key 'server' missing");
  auto port = def.find("port");
  if (port == def.end() || port->is_null()) {
    if (!native && !kNoPort.contains(p.type)) return base::fail(where + "key 'port' missing");
  } else {
    if (!port->is_number_integer() || port->get<long long>() < 1 || port->get<long long>() > 65535)
      return base::fail(fmt::format("{}invalid port {}", where, describe(*port)));
    p.port = static_cast<std::uint16_t>(port->get<long long>());
  }
  TRY_STATUS(read_string(def, "username", p.username, where));
  TRY_STATUS(read_string(def, "password", p.password, where));
  TRY_STATUS(read_bool(def, "tls", p.tls, where));
  auto require = [&](const char* key) -> base::Status {
    if (!def.contains(key) || !def[key].is_string() || def[key].get<std::string>().empty())
      return base::fail(fmt::format("{}key '{}' missing", where, key));
    return {};
  };
  if (p.type == "ss") {
    TRY_STATUS(require("cipher"));
    TRY_STATUS(require("password"));
  } else if (p.type == "vmess" || p.type == "vless") {
    TRY_STATUS(require("uuid"));
  } else if (p.type == "trojan") {
    TRY_STATUS(require("password"));
  }
  return p;
}

base::Result<GroupDef> parse_group(size_t index, const json& def) {
  std::string where = fmt::format("proxy group[{}]: ", index);
  if (!def.is_object()) return base::fail(where + "must be a mapping");
  GroupDef g;
  if (!def.contains("name") || !def["name"].is_string() || def["name"].get<std::string>().empty())
    return base::fail(where + "missing name");
  g.name = def["name"].get<std::string>();
  where = fmt::format("proxy group {}: ", g.name);
  if (!def.contains("type") || !def["type"].is_string()) return base::fail(where + "missing type");
  g.type = def["type"].get<std::string>();
  if (!kGroupTypes.contains(g.type)) return base::fail(fmt::format("{}unsupported type {}", where, g.type));
  if (def.contains("use") && !def["use"].is_null()) {
    return base::fail(where + "proxy providers are not configured");
  }
  auto members = def.find("proxies");
  if (members == def.end() || members->is_null()) return base::fail(where + "`use` or `proxies` missing");
  if (!members->is_array()) return base::fail(where + "proxies must be a list");
  for (const auto& m : *members) {
    if (!m.is_string()) return base::fail(where + "proxies must be names");
    g.members.push_back(m.get<std::string>());
  }
  TRY_STATUS(read_string(def, "url", g.url, where));
  if (g.url.empty()) g.url = "https://www.gstatic.com/generate_204";
  g.interval_s = 300;
  TRY_STATUS(read_int(def, "interval", g.interval_s, where));
  TRY_STATUS(read_int(def, "tolerance", g.tolerance_ms, where));
  TRY_STATUS(read_int(def, "timeout", g.timeout_ms, where));
  if (g.timeout_ms == 0) g.timeout_ms = 5000;
  return g;
}

base::Status check_group_loops(const std::vector<GroupDef>& groups) {
  std::map<std::string, const GroupDef*> by_name;
  for (const auto& g : groups) by_name[g.name] = &g;
  std::map<std::string, int> state;  // 1 visiting, 2 done
  std::vector<std::string> stack;
  std::function<base::Status(const GroupDef&)> visit = [&](const GroupDef& g) -> base::Status {
    state[g.name] = 1;
    stack.push_back(g.name);
    for (const auto& m : g.members) {
      auto it = by_name.find(m);
      if (it == by_name.end()) continue;
      if (state[m] == 1) {
        std::string path;
        for (const auto& s : stack) path += (path.empty() ? "" : " ") + s;
        return base::fail(fmt::format(
            "loop is detected in ProxyGroup, please check following ProxyGroups: [{}]", path));
      }
      if (state[m] == 0) TRY_STATUS(visit(*it->second));
    }
    stack.pop_back();
    state[g.name] = 2;
    return {};
  };
  for (const auto& g : groups)
    if (state[g.name] == 0) TRY_STATUS(visit(g));
  return {};
}

// ---- listeners, tunnels, tun, dns ----

base::Result<TunnelDef> parse_tunnel(size_t index, const json& def) {
  std::string where = fmt::format("tunnel {}: ", index);
  TunnelDef t;
  std::string address, target;
  if (def.is_string()) {
    // "tcp/udp,127.0.0.1:6553,1.1.1.1:53,proxy"
    auto f = split_top(def.get<std::string>());
    if (f.size() < 3 || f.size() > 4) return base::fail(where + "format invalid");
    for (const auto& n : split_top(f[0])) {
      std::stringstream ss(n);
      std::string part;
      while (std::getline(ss, part, '/')) {
        if (part == "tcp") t.tcp = true;
        else if (part == "udp") t.udp = true;
        else return base::fail(fmt::format("{}unknown network {}", where, part));
      }
    }
    address = f[1];
    target = f[2];
    if (f.size() == 4) t.proxy = f[3];
  } else if (def.is_object()) {
    auto net = def.find("network");
    if (net == def.end() || !net->is_array() || net->empty())
      return base::fail(where + "network must be a non-empty list");
    for (const auto& n : *net) {
      if (n == "tcp") t.tcp = true;
      else if (n == "udp") t.udp = true;
      else return base::fail(fmt::format("{}unknown network {}", where, describe(n)));
    }
    TRY_STATUS(read_string(def, "address", address, where));
    TRY_STATUS(read_string(def, "target", target, where));
    TRY_STATUS(read_string(def, "proxy", t.proxy, where));
  } else {
    return base::fail(where + "format invalid");
  }
  if (!split_host_port(address, t.listen_host, t.listen_port) || t.listen_port == 0)
    return base::fail(fmt::format("{}invalid address {}", where, address));
  if (!split_host_port(target, t.target_host, t.target_port) || t.target_host.empty() ||
      t.target_port == 0)
    return base::fail(fmt::format("{}invalid target {}", where, target));
  if (t.listen_host.empty()) t.listen_host = "0.0.0.0";
  return t;
}

base::Result<InboundDef> parse_listener(size_t index, const json& def, bool& served) {
  std::string where = fmt::format("listener {}: ", index);
  if (!def.is_object()) return base::fail(where + "must be a mapping");
  InboundDef l;
  TRY_STATUS(read_string(def, "name", l.name, where));
  TRY_STATUS(read_string(def, "type", l.type, where));
  if (l.name.empty()) return base::fail(where + "missing name");
  served = kServedListeners.contains(l.type);
  if (!served && !kOtherListeners.contains(l.type))
    return base::fail(fmt::format("{}unsupported listener type {}", where, l.type));
  if (l.type == "socks5") l.type = "socks";
  TRY_STATUS(read_port(def, "port", l.port, where));
  if (l.port == 0 && served) return base::fail(where + "missing port");
  l.host = "0.0.0.0";
  TRY_STATUS(read_string(def, "listen", l.host, where));
  TRY_STATUS(read_string(def, "proxy", l.proxy, where));
  return l;
}

base::Status check_tun(const json& tun) {
  if (tun.is_null()) return {};
  if (!tun.is_object()) return base::fail("tun: must be a mapping");
  bool enable = false;
  TRY_STATUS(read_bool(tun, "enable", enable, "tun: "));
  std::string stack;
  TRY_STATUS(read_string(tun, "stack", stack, "tun: "));
  std::string s = lower(stack);
  // "mips" is the kernel's own stack and its default.
  if (!stack.empty() && s != "mips" && s != "system" && s != "gvisor" && s != "mixed")
    return base::fail(fmt::format("tun: unsupported stack {}", stack));
  int mtu = 0;
  TRY_STATUS(read_int(tun, "mtu", mtu, "tun: "));
  if (tun.contains("mtu") && !tun["mtu"].is_null() && (mtu < 576 || mtu > 65535))
    return base::fail(fmt::format("tun: invalid mtu {}", mtu));
  for (const char* key : {"auto-route", "strict-route", "auto-detect-interface"}) {
    bool b = false;
    TRY_STATUS(read_bool(tun, key, b, "tun: "));
  }
  if (tun.contains("dns-hijack") && !tun["dns-hijack"].is_null()) {
    if (!tun["dns-hijack"].is_array()) return base::fail("tun: dns-hijack must be a list");
    for (const auto& v : tun["dns-hijack"])
      if (!v.is_string()) return base::fail("tun: dns-hijack entries must be strings");
  }
  return {};
}

base::Status check_string_list(const json& obj, const char* key, std::string_view where) {
  auto it = obj.find(key);
  if (it == obj.end() || it->is_null()) return {};
  if (!it->is_array()) return base::fail(fmt::format("{}{}: must be a list", where, key));
  for (const auto& v : *it)
    if (!v.is_string()) return base::fail(fmt::format("{}{}: entries must be strings", where, key));
  return {};
}

base::Status check_dns(const json& dns) {
  if (dns.is_null()) return {};
  if (!dns.is_object()) return base::fail("dns: must be a mapping");
  bool b = false;
  TRY_STATUS(read_bool(dns, "enable", b, "dns: "));
  TRY_STATUS(read_bool(dns, "ipv6", b, "dns: "));
  std::string mode;
  TRY_STATUS(read_string(dns, "enhanced-mode", mode, "dns: "));
  if (!mode.empty() && mode != "fake-ip" && mode != "redir-host" && mode != "normal")
    return base::fail(fmt::format("dns: unsupported enhanced-mode {}", mode));
  for (const char* key : {"nameserver", "default-nameserver", "proxy-server-nameserver", "fallback",
                          "fake-ip-filter"})
    TRY_STATUS(check_string_list(dns, key, "dns: "));
  std::string listen;
  TRY_STATUS(read_string(dns, "listen", listen, "dns: "));
  std::string host;
  std::uint16_t port = 0;
  if (!listen.empty() && !split_host_port(listen, host, port))
    return base::fail(fmt::format("dns: invalid listen address {}", listen));
  for (const char* key : {"fake-ip-range", "fake-ip-range6"}) {
    std::string range;
    TRY_STATUS(read_string(dns, key, range, "dns: "));
    if (!range.empty() && !Cidr::parse(range))
      return base::fail(fmt::format("dns: invalid {} {}", key, range));
  }
  auto policy = dns.find("nameserver-policy");
  if (policy != dns.end() && !policy->is_null()) {
    if (!policy->is_object()) return base::fail("dns: nameserver-policy must be a mapping");
    for (const auto& [k, v] : policy->items())
      if (!v.is_string() && !v.is_array())
        return base::fail(fmt::format("dns: nameserver-policy {} must be a server or a list", k));
  }
  return {};
}

}  // namespace

// ---- Cidr ----

std::optional<Cidr> Cidr::parse(std::string_view text) {
  std::string s = trim(text);
  auto slash = s.find('/');
  std::string addr = s.substr(0, slash);
  boost::system::error_code ec;
  auto ip = asio::ip::make_address(addr, ec);
  if (ec) return std::nullopt;
  Cidr c;
  if (ip.is_v4()) {
    auto b = ip.to_v4().to_bytes();
    std::copy(b.begin(), b.end(), c.bytes.begin());
  } else {
    c.v6 = true;
    c.bytes = ip.to_v6().to_bytes();
  }
  int max = c.v6 ? 128 : 32;
  if (slash == std::string::npos) {
    c.prefix = max;
  } else {
    std::string p = s.substr(slash + 1);
    if (!p.empty() && p[0] == '+') p = p.substr(1);
    if (!all_digits(p) || p.size() > 3) return std::nullopt;
    c.prefix = std::stoi(p);
    if (c.prefix > max) return std::nullopt;
  }
  return c;
}

bool Cidr::contains(bool addr_v6, const std::array<std::uint8_t, 16>& addr) const {
  if (addr_v6 != v6) return false;
  int full = prefix / 8, rest = prefix % 8;
  for (int i = 0; i < full; ++i)
    if (addr[i] != bytes[i]) return false;
  if (rest) {
    std::uint8_t mask = static_cast<std::uint8_t>(0xff << (8 - rest));
    if ((addr[full] & mask) != (bytes[full] & mask)) return false;
  }
  return true;
}

// ---- Config ----

const ProxyDef* Config::find_proxy(std::string_view name) const {
  for (const auto& p : proxies)
    if (p.name == name) return &p;
  return nullptr;
}

const GroupDef* Config::find_group(std::string_view name) const {
  for (const auto& g : groups)
    if (g.name == name) return &g;
  return nullptr;
}

std::string Config::inbound_host() const {
  if (!allow_lan) return "127.0.0.1";
  if (bind_address.empty() || bind_address == "*") return "0.0.0.0";
  return bind_address;
}

bool known_proxy_type(std::string_view type) { return kProxyTypes.contains(type); }

bool split_host_port(std::string_view text, std::string& host, std::uint16_t& port) {
  std::string s = trim(text);
  std::string p;
  if (!s.empty() && s[0] == '[') {
    auto close = s.find(']');
    if (close == std::string::npos || close + 1 >= s.size() || s[close + 1] != ':') return false;
    host = s.substr(1, close - 1);
    p = s.substr(close + 2);
  } else {
    auto colon = s.rfind(':');
    if (colon == std::string::npos) return false;
    host = s.substr(0, colon);
    if (host.find(':') != std::string::npos) return false;
    p = s.substr(colon + 1);
  }
  if (!all_digits(p) || p.size() > 5 || std::stoi(p) > 65535) return false;
  port = static_cast<std::uint16_t>(std::stoi(p));
  return true;
}

base::Result<json> parse_document(std::string_view text) {
  std::string t = trim(text);
  if (t.empty()) return base::fail("configuration is empty");
  if (t[0] == '{') {
    auto doc = json::parse(t, nullptr, false);
    if (!doc.is_discarded()) return doc;
  }
  try {
    YAML::Node node = YAML::Load(std::string(text));
    return yaml_to_json(node, 0);
  } catch (const YAML::Exception& e) {
    return base::fail(fmt::format("yaml: line {}: {}", e.mark.line + 1, e.msg));
  }
}

base::Result<Config> parse_config(std::string_view text) {
  json doc = TRY(parse_document(text));
  return build_config(std::move(doc));
}

base::Result<Config> build_config(json doc, const std::string& base_dir) {
  if (doc.is_null()) return base::fail("configuration is empty");
  if (!doc.is_object()) return base::fail("configuration must be a mapping");
  Config c;
  TRY_STATUS(read_port(doc, "mixed-port", c.mixed_port, ""));
  TRY_STATUS(read_port(doc, "port", c.http_port, ""));
  TRY_STATUS(read_port(doc, "socks-port", c.socks_port, ""));
  TRY_STATUS(read_bool(doc, "allow-lan", c.allow_lan, ""));
  TRY_STATUS(read_string(doc, "bind-address", c.bind_address, ""));
  if (c.bind_address.empty()) c.bind_address = "*";
  if (c.bind_address != "*") {
    boost::system::error_code ec;
    asio::ip::make_address(c.bind_address, ec);
    if (ec) return base::fail(fmt::format("bind-address: invalid address {}", c.bind_address));
  }
  TRY_STATUS(check_string_list(doc, "authentication", ""));
  if (doc.contains("authentication") && doc["authentication"].is_array()) {
    for (const auto& a : doc["authentication"]) {
      std::string s = a.get<std::string>();
      auto colon = s.find(':');
      if (colon == std::string::npos || colon == 0)
        return base::fail("authentication: entries must be user:password");
      c.authentication.push_back({s.substr(0, colon), s.substr(colon + 1)});
    }
  }
  TRY_STATUS(check_string_list(doc, "skip-auth-prefixes", ""));
  if (doc.contains("skip-auth-prefixes") && doc["skip-auth-prefixes"].is_array()) {
    for (const auto& a : doc["skip-auth-prefixes"]) {
      auto cidr = Cidr::parse(a.get<std::string>());
      if (!cidr) return base::fail(fmt::format("skip-auth-prefixes: invalid prefix {}", describe(a)));
      c.skip_auth_prefixes.push_back(*cidr);
    }
  }
  TRY_STATUS(read_string(doc, "mode", c.mode, ""));
  c.mode = lower(c.mode);
  if (c.mode != "rule" && c.mode != "global" && c.mode != "direct")
    return base::fail(fmt::format("mode: unsupported mode {}", c.mode));
  TRY_STATUS(read_string(doc, "log-level", c.log_level, ""));
  log::Level unused_level;
  if (!log::parse_level(c.log_level, unused_level))
    return base::fail(fmt::format("log-level: unsupported level {}", c.log_level));
  TRY_STATUS(read_bool(doc, "ipv6", c.ipv6, ""));
  TRY_STATUS(read_bool(doc, "unified-delay", c.unified_delay, ""));
  TRY_STATUS(read_string(doc, "external-controller", c.external_controller, ""));
  if (!c.external_controller.empty()) {
    std::string host;
    std::uint16_t port = 0;
    if (!split_host_port(c.external_controller, host, port))
      return base::fail(fmt::format("external-controller: invalid address {}", c.external_controller));
  }
  TRY_STATUS(read_string(doc, "secret", c.secret, ""));
  std::string ui;
  TRY_STATUS(read_string(doc, "external-ui", ui, ""));

  // Proxies.
  std::set<std::string, std::less<>> names(kBuiltinTargets.begin(), kBuiltinTargets.end());
  // Each proxy that dials through another, and that other's name: looked up once every proxy and
  // group is known.
  std::vector<std::pair<std::string, std::string>> dialers;
  if (auto it = doc.find("proxies"); it != doc.end() && !it->is_null()) {
    if (!it->is_array()) return base::fail("proxies: must be a list");
    for (size_t i = 0; i < it->size(); ++i) {
      ProxyDef p = TRY(parse_proxy(i, (*it)[i]));
      if (names.contains(p.name)) return base::fail(fmt::format("proxy {} is the duplicate name", p.name));
      names.insert(p.name);
      if (auto via = (*it)[i].find("dialer-proxy"); via != (*it)[i].end()) {
        if (!via->is_string()) return base::fail(fmt::format("proxy {}: dialer-proxy must be a name", p.name));
        dialers.emplace_back(p.name, via->get<std::string>());
      }
      c.proxies.push_back(std::move(p));
    }
  }
  // Groups.
  if (auto it = doc.find("proxy-groups"); it != doc.end() && !it->is_null()) {
    if (!it->is_array()) return base::fail("proxy-groups: must be a list");
    for (size_t i = 0; i < it->size(); ++i) {
      GroupDef g = TRY(parse_group(i, (*it)[i]));
      if (names.contains(g.name))
        return base::fail(fmt::format("proxy group {}: the duplicate name", g.name));
      names.insert(g.name);
      c.groups.push_back(std::move(g));
    }
    for (const auto& g : c.groups)
      for (const auto& m : g.members)
        if (!names.contains(m))
          return base::fail(fmt::format("proxy group {}: '{}' not found", g.name, m));
    TRY_STATUS(check_group_loops(c.groups));
  }
  for (const auto& [proxy, via] : dialers)
    if (!names.contains(via)) return base::fail(fmt::format("proxy {}: dialer-proxy {} not found", proxy, via));
  names.insert("GLOBAL");

  // Rule providers, then rules.
  if (auto it = doc.find("rule-providers"); it != doc.end() && !it->is_null()) {
    if (!it->is_object()) return base::fail("rule-providers: must be a mapping");
    for (const auto& [name, def] : it->items()) {
      auto set = parse_provider(name, def, base_dir);
      if (!set) return base::fail(fmt::format("parse rule-provider {} error: {}", name, set.error().text));
      c.rule_sets.emplace(name, std::move(*set));
    }
  }
  RuleContext ctx{&names, &c.rule_sets};
  if (auto it = doc.find("rules"); it != doc.end() && !it->is_null()) {
    if (!it->is_array()) return base::fail("rules: must be a list");
    for (size_t i = 0; i < it->size(); ++i) {
      const json& line = (*it)[i];
      if (!line.is_string())
        return base::fail(fmt::format("rules[{}] [{}] error: format invalid", i, describe(line)));
      auto r = parse_rule(line.get<std::string>(), true, ctx, 0);
      if (!r)
        return base::fail(fmt::format("rules[{}] [{}] error: {}", i, line.get<std::string>(), r.error().text));
      c.rules.push_back(std::move(*r));
    }
  }

  // Listeners and tunnels.
  if (auto it = doc.find("listeners"); it != doc.end() && !it->is_null()) {
    if (!it->is_array()) return base::fail("listeners: must be a list");
    for (size_t i = 0; i < it->size(); ++i) {
      bool served = false;
      InboundDef l = TRY(parse_listener(i, (*it)[i], served));
      if (!l.proxy.empty() && !names.contains(l.proxy))
        return base::fail(fmt::format("listener {}: proxy {} not found", l.name, l.proxy));
      if (served) c.listeners.push_back(std::move(l));
    }
  }
  if (auto it = doc.find("tunnels"); it != doc.end() && !it->is_null()) {
    if (!it->is_array()) return base::fail("tunnels: must be a list");
    for (size_t i = 0; i < it->size(); ++i) {
      TunnelDef t = TRY(parse_tunnel(i, (*it)[i]));
      if (!t.proxy.empty() && !names.contains(t.proxy))
        return base::fail(fmt::format("tunnel {}: proxy {} not found", i, t.proxy));
      c.tunnels.push_back(std::move(t));
    }
  }
  if (auto it = doc.find("tun"); it != doc.end()) {
    TRY_STATUS(check_tun(*it));
    if (it->is_object()) c.tun = *it;
  }
  if (auto it = doc.find("dns"); it != doc.end()) {
    TRY_STATUS(check_dns(*it));
    if (it->is_object()) c.dns = *it;
  }
  if (auto it = doc.find("profile"); it != doc.end() && !it->is_null() && !it->is_object())
    return base::fail("profile: must be a mapping");
  c.raw = std::move(doc);
  return c;
}

std::string lower(std::string s) {
  for (auto& c : s) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return s;
}

}  // namespace pelk
