/*
 * Decides which target a connection goes to, from the mode or else from the first rule that
 * matches its metadata. match_rules puts the rules to eval in order; eval calls itself for AND, OR
 * and NOT and goes through eval_set for rule sets. Nothing here looks a name up: when an address
 * rule needs that, the result comes back with need_ip set, and matching has to start again once
 * dst_ip or resolve_failed is filled in.
 */
#include "standins/kernel/rules.h"

#include <regex>

namespace pelk {
namespace {

// need_ip is neither a match nor a miss: the answer hangs on an address not known yet. AND, OR and
// rule sets pass it up only when no other part settles the result.
enum class Verdict { no, yes, need_ip };

const std::vector<Cidr>& lan_ranges() {
  static const std::vector<Cidr> ranges = [] {
    std::vector<Cidr> out;
    for (const char* s : {"0.0.0.0/8", "10.0.0.0/8", "100.64.0.0/10", "127.0.0.0/8",
                          "169.254.0.0/16", "172.16.0.0/12", "192.168.0.0/16", "224.0.0.0/4",
                          "::1/128", "fc00::/7", "fe80::/10", "ff00::/8"})
      out.push_back(*Cidr::parse(s));
    return out;
  }();
  return ranges;
}

bool domain_matches(const DomainEntry& e, const std::string& host) {
  if (host.empty()) return false;
  const std::string& d = e.domain;
  // The character before the suffix must be a dot: for example.com, a.example.com has one at index
  // 13 - 11 - 1 = 1, while badexample.com has a d at index 2. The size test comes first and keeps
  // that index from wrapping below zero.
  bool below = host.size() > d.size() && host.ends_with(d) && host[host.size() - d.size() - 1] == '.';
  switch (e.kind) {
    case DomainEntry::Kind::exact: return host == d;
    case DomainEntry::Kind::suffix_and_self: return host == d || below;
    case DomainEntry::Kind::below: return below;
    case DomainEntry::Kind::one_level:
      // What stands before the dot may hold no further dot: a.example.com matches, a.b.example.com
      // leaves a.b and does not.
      return below && host.substr(0, host.size() - d.size() - 1).find('.') == std::string::npos;
  }
  return false;
}

bool suffix_matches(const std::string& host, const std::string& suffix) {
  if (host == suffix) return true;
  return host.size() > suffix.size() && host.ends_with(suffix) &&
         host[host.size() - suffix.size() - 1] == '.';
}

// Address rules: the destination address, resolved from the name when allowed.
Verdict with_ip(const Metadata& md, bool no_resolve, const std::function<bool(bool, const std::array<std::uint8_t, 16>&)>& test) {
  if (!md.dst_ip) {
    // With no address and no lookup to wait for, the rule misses. resolve_failed is tested so that
    // a second pass after a failed lookup gets an answer, not need_ip again.
    if (md.host.empty() || no_resolve || md.resolve_failed) return Verdict::no;
    return Verdict::need_ip;
  }
  std::array<std::uint8_t, 16> bytes{};
  bool v6 = address_bytes(*md.dst_ip, bytes);
  return test(v6, bytes) ? Verdict::yes : Verdict::no;
}

bool port_in(const std::vector<std::pair<int, int>>& ranges, int port) {
  for (auto [lo, hi] : ranges)
    if (port >= lo && port <= hi) return true;
  return false;
}

Verdict eval(const Config& config, const Rule& r, const Metadata& md, bool no_resolve);

Verdict eval_set(const Config& config, const RuleSet& set, const Metadata& md, bool no_resolve) {
  if (set.behavior == "domain") {
    for (const auto& e : set.domains)
      if (domain_matches(e, md.host)) return Verdict::yes;
    return Verdict::no;
  }
  if (set.behavior == "ipcidr") {
    return with_ip(md, no_resolve, [&](bool v6, const auto& b) {
      for (const auto& c : set.cidrs)
        if (c.contains(v6, b)) return true;
      return false;
    });
  }
  // Any other behavior holds full rules. A later yes still wins over an earlier need_ip, so a
  // lookup is asked for only when no sub-rule matches without it.
  Verdict out = Verdict::no;
  for (const auto& sub : set.rules) {
    Verdict v = eval(config, sub, md, no_resolve);
    if (v == Verdict::yes) return v;
    if (v == Verdict::need_ip) out = v;
  }
  return out;
}

Verdict eval(const Config& config, const Rule& r, const Metadata& md, bool no_resolve) {
  // Once set on an outer rule, no_resolve holds for the rules nested in it, those of a rule set
  // included.
  no_resolve = no_resolve || r.no_resolve;
  const std::string& t = r.type;
  if (t == "MATCH") return Verdict::yes;
  if (t == "DOMAIN") return md.host == r.payload ? Verdict::yes : Verdict::no;
  if (t == "DOMAIN-SUFFIX") return suffix_matches(md.host, r.payload) ? Verdict::yes : Verdict::no;
  if (t == "DOMAIN-KEYWORD")
    return !md.host.empty() && md.host.find(r.payload) != std::string::npos ? Verdict::yes : Verdict::no;
  if (t == "DOMAIN-REGEX") {
    std::regex re(r.payload);
    return !md.host.empty() && std::regex_search(md.host, re) ? Verdict::yes : Verdict::no;
  }
  if (t == "IP-CIDR" || t == "IP-CIDR6")
    return with_ip(md, no_resolve, [&](bool v6, const auto& b) { return r.cidr->contains(v6, b); });
  if (t == "SRC-IP-CIDR") {
    std::array<std::uint8_t, 16> b{};
    bool v6 = address_bytes(md.src_ip, b);
    return r.cidr->contains(v6, b) ? Verdict::yes : Verdict::no;
  }
  if (t == "GEOIP") {
    // Only the LAN set is built in; country data reaches this kernel as rule sets.
    if (r.payload != "LAN") return Verdict::no;
    return with_ip(md, no_resolve, [&](bool v6, const auto& b) {
      for (const auto& c : lan_ranges())
        if (c.contains(v6, b)) return true;
      return false;
    });
  }
  if (t == "RULE-SET") return eval_set(config, config.rule_sets.at(r.payload), md, no_resolve);
  if (t == "DST-PORT") return port_in(r.ports, md.dst_port) ? Verdict::yes : Verdict::no;
  if (t == "SRC-PORT") return port_in(r.ports, md.src_port) ? Verdict::yes : Verdict::no;
  if (t == "IN-PORT") return port_in(r.ports, md.in_port) ? Verdict::yes : Verdict::no;
  if (t == "NETWORK") return md.network == r.payload ? Verdict::yes : Verdict::no;
  if (t == "AND") {
    // One miss settles an AND even after a need_ip: with an IP-CIDR part and a DST-PORT part that
    // fails, the result is no and the name need not be resolved.
    Verdict out = Verdict::yes;
    for (const auto& p : r.parts) {
      Verdict v = eval(config, p, md, no_resolve);
      if (v == Verdict::no) return v;
      if (v == Verdict::need_ip) out = v;
    }
    return out;
  }
  if (t == "OR") {
    Verdict out = Verdict::no;
    for (const auto& p : r.parts) {
      Verdict v = eval(config, p, md, no_resolve);
      if (v == Verdict::yes) return v;
      if (v == Verdict::need_ip) out = v;
    }
    return out;
  }
  if (t == "NOT") {
    // An unknown address stays unknown when negated, but the no of an address rule that may not
    // resolve turns into yes.
    Verdict v = eval(config, r.parts.front(), md, no_resolve);
    if (v == Verdict::need_ip) return v;
    return v == Verdict::yes ? Verdict::no : Verdict::yes;
  }
  return Verdict::no;  // PROCESS-NAME and PROCESS-PATH: no process is known on this side
}

std::string rule_display(const std::string& type) {
  static const std::map<std::string, std::string> names = {
      {"DOMAIN", "Domain"},           {"DOMAIN-SUFFIX", "DomainSuffix"},
      {"DOMAIN-KEYWORD", "DomainKeyword"}, {"DOMAIN-REGEX", "DomainRegex"},
      {"IP-CIDR", "IPCIDR"},          {"IP-CIDR6", "IPCIDR"},
      {"SRC-IP-CIDR", "SrcIPCIDR"},   {"GEOIP", "GeoIP"},
      {"RULE-SET", "RuleSet"},        {"DST-PORT", "DstPort"},
      {"SRC-PORT", "SrcPort"},        {"IN-PORT", "InPort"},
      {"NETWORK", "Network"},         {"PROCESS-NAME", "Process"},
      {"PROCESS-PATH", "ProcessPath"}, {"AND", "AND"},
      {"OR", "OR"},                   {"NOT", "NOT"},
      {"MATCH", "Match"}};
  auto it = names.find(type);
  return it == names.end() ? type : it->second;
}

}  // namespace

bool address_bytes(const asio::ip::address& ip, std::array<std::uint8_t, 16>& out) {
  out = {};
  if (ip.is_v4()) {
    auto b = ip.to_v4().to_bytes();
    std::copy(b.begin(), b.end(), out.begin());
    return false;
  }
  auto v6 = ip.to_v6();
  if (v6.is_v4_mapped()) {
    auto b = asio::ip::make_address_v4(asio::ip::v4_mapped, v6).to_bytes();
    std::copy(b.begin(), b.end(), out.begin());
    return false;
  }
  out = v6.to_bytes();
  return true;
}

MatchResult match_rules(const Config& config, const Metadata& md) {
  MatchResult out;
  if (config.mode == "global") {
    out.target = "GLOBAL";
    return out;
  }
  if (config.mode == "direct") {
    out.target = "DIRECT";
    return out;
  }
  for (const auto& r : config.rules) {
    Verdict v = eval(config, r, md, false);
    // Later rules are not tried: one of them could match and take the connection ahead of this
    // rule, which comes first.
    if (v == Verdict::need_ip) {
      out.need_ip = true;
      return out;
    }
    // A match whose target is PASS is treated like a miss, and the walk goes on.
    if (v == Verdict::no || r.target == "PASS") continue;
    out.target = r.target;
    out.rule = rule_display(r.type);
    out.payload = r.type == "MATCH" ? "" : r.payload;
    return out;
  }
  out.target = "DIRECT";
  return out;
}

}  // namespace pelk
