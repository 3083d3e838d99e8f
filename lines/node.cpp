#include "lines/node.h"

#include <algorithm>
#include <array>
#include <unordered_set>

#include <fmt/format.h>
#include <unicode/uchar.h>

#include "base/base64.h"
#include "base/text.h"
#include "base/url.h"
#include "engine/protocols.h"
#include "lines/constants.h"
#include "platform/addresses.h"

namespace lines {

namespace {

namespace json = base::json;

std::unexpected<base::Error> fail_text(std::string_view text) { return base::fail(std::string(text)); }

// Keys the kernel itself sets on a proxy entry; a line may not smuggle them in.
constexpr std::array<std::string_view, 6> kReservedKeys = {"name", "type", "tag", "server", "port",
                                                            "server_port"};

// Keys under which the kernel reads or writes local files or folders, or runs something. A line
// comes from outside, so none of them may reach the kernel through the chosen line any more than
// through a companion line. Besides the general ones: the state folders of the overlay protocols
// (tailscale, zerotier, easytier), zerotier's planet file, and the path fields of the TLS object
// (naive) and of the openconnect token, host checks and client certificates, which run or read
// what they name.
constexpr std::array<std::string_view, 22> kLocalReferenceKeys = {
    "script",           "execute",          "command",          "output",
    "log-output",       "include",          "include-path",     "hosts-file",
    "working-directory", "ca_path",         "certificate-path", "private-key-path",
    "client-fingerprint-path", "state-dir", "planet",           "certificate_path",
    "key_path",         "client_certificate_path", "client_key_path", "config_path",
    "secret_path",      "wrapper_path"};

// Keys that hold key or certificate material inline, or else name a file holding it.
constexpr std::array<std::string_view, 3> kKeyMaterialKeys = {"ca", "certificate", "private-key"};

bool contains(std::span<const std::string_view> keys, std::string_view key) {
  return std::find(keys.begin(), keys.end(), key) != keys.end();
}

// Inline material: nothing, a PEM block, or canonical base64 (WireGuard-style keys). Anything else
// would be read by the kernel as a file name.
bool is_inline_material(const Json& value) {
  if (!value.is_string()) return false;
  const auto& text = value.get_ref<const std::string&>();
  if (text.empty()) return true;
  if (base::text::trim_start(text).starts_with("-----BEGIN ")) return true;
  return base::base64_decode(text).has_value();
}

// The first key, depth first, that would make the kernel touch the local machine.
std::optional<std::string> find_local_reference(const Json& value) {
  if (value.is_object()) {
    for (const auto& [key, item] : value.items()) {
      if (contains(kLocalReferenceKeys, key)) return key;
      if (contains(kKeyMaterialKeys, key) && !is_inline_material(item)) return key;
      if (auto found = find_local_reference(item)) return found;
    }
  } else if (value.is_array()) {
    for (const auto& item : value) {
      if (auto found = find_local_reference(item)) return found;
    }
  }
  return std::nullopt;
}

std::string_view kernel_type(std::string_view protocol) {
  if (protocol == "awg") return "wireguard";
  if (protocol == "https") return "http";
  if (protocol == "ss-shadowtls") return "ss";
  if (protocol == "socks4a") return "socks4";
  if (protocol == "socks5-tls") return "socks5";
  return protocol;
}

base::Status check_snell_version(const Node& node) {
  auto it = node.parameters.find("version");
  if (it == node.parameters.end()) return {};
  // Negative, fractional or not a number at all.
  if (!it->is_number_integer() || (!it->is_number_unsigned() && it->get<std::int64_t>() < 0)) {
    return fail_text(kSnellVersionNotIntegerText);
  }
  const auto v = it->get<std::uint64_t>();
  if ((v >= 1 && v <= 4) || v == 6) return {};
  return fail_text(kSnellVersionUnsupportedText);
}

bool is_ip_address(const std::string& text) {
  return platform::parse_ipv4(text) || platform::parse_ipv6(text);
}

bool is_valid_kvr_host(const std::string& server) {
  if (server.find('\0') == std::string::npos && is_ip_address(server)) return true;
  if (server.empty() || server.size() > kMaxServerBytes) return false;
  if (!base::text::is_valid_utf8(server) || base::text::has_control(server) ||
      base::text::has_white_space(server)) {
    return false;
  }
  if (server.find_first_of("/\\@:#?[]") != std::string::npos) return false;
  auto url = base::Url::parse(fmt::format("https://{}/", server));
  return url && url->has_host();
}

// The standalone document around several proxies, all members of the one line group.
Json lines_document(Json proxies, Json names) {
  Json group = Json::object();
  group["name"] = kLineGroupName;
  group["type"] = "select";
  group["proxies"] = std::move(names);

  Json doc = Json::object();
  doc["mixed-port"] = kMixedPort;
  doc["bind-address"] = kBindAddress;
  doc["allow-lan"] = false;
  doc["unified-delay"] = true;
  doc["mode"] = "rule";
  doc["rules"] = Json::array({kLineMatchRule});
  doc["log-level"] = kLineLogLevel;
  doc["proxies"] = std::move(proxies);
  doc["proxy-groups"] = Json::array({std::move(group)});
  return doc;
}

Json line_document(Json proxy, const std::string& proxy_name) {
  return lines_document(Json::array({std::move(proxy)}), Json::array({proxy_name}));
}

base::Result<LineConfig> build_vexpath_config(const Node& node) {
  TRY_STATUS(check_kvr_line(node));
  Json placeholder = Json::object();
  placeholder["node_id"] = node.parameters.at(kKvrNodeIdKey);
  Json proxy = Json::object();
  proxy["name"] = node.name;
  proxy["type"] = kVexpathProtocol;
  proxy["vexpath"] = std::move(placeholder);
  return LineConfig{json::dump(line_document(std::move(proxy), node.name)), node.name};
}

// Steps 1 to 3 of the line checks.
bool has_line_fields(const Node& node) {
  if (base::text::trim(node.name).empty() || node.name.size() > kMaxLineNameBytes) return false;
  if (!is_overlay_protocol(node.protocol) && base::text::trim(node.server).empty()) return false;
  if (node.server.size() > kMaxServerBytes) return false;
  return node.port != 0;
}

// Name and server go into the kernel's configuration as they stand, where a NUL or a line break
// would cut or split the value; native lines are held to the same.
bool has_control_characters(const Node& node) {
  return base::text::has_control(node.name) || base::text::has_control(node.server);
}

// White space as the front end's notice pattern reads it (ECMAScript `\s`).
bool is_pattern_space(char32_t c) {
  return (c >= 0x09 && c <= 0x0D) || c == 0x20 || c == 0xA0 || c == 0x1680 || (c >= 0x2000 && c <= 0x200A) ||
         c == 0x2028 || c == 0x2029 || c == 0x202F || c == 0x205F || c == 0x3000 || c == 0xFEFF;
}

// Takes one scalar value of `text` when `accept` says so.
template <typename Accept>
bool take_char(std::string_view& text, Accept accept) {
  const auto decoded = base::text::decode_one(text);
  if (!decoded.scalar || !accept(*decoded.scalar)) return false;
  text.remove_prefix(decoded.length);
  return true;
}

bool take_prefix(std::string_view& text, std::string_view prefix) {
  if (!text.starts_with(prefix)) return false;
  text.remove_prefix(prefix.size());
  return true;
}

// Between `least` and `most` decimal digits of any script (full-width ones included).
bool take_digits(std::string_view& text, int least, int most) {
  auto decimal = [](char32_t c) { return u_charType(static_cast<UChar32>(c)) == U_DECIMAL_DIGIT_NUMBER; };
  int count = 0;
  while (count < most && take_char(text, decimal)) ++count;
  return count >= least;
}

bool take_separator(std::string_view& text, std::string_view wide) {
  return take_char(text, [](char32_t c) { return c == '-' || c == '/' || c == '.'; }) || take_prefix(text, wide);
}

// A date such as 2026-01-31, 2026/1/31, 2026.01.31 or 2026年1月31.
bool starts_with_date(std::string_view text) {
  return take_digits(text, 4, 4) && take_separator(text, "年") && take_digits(text, 1, 2) &&
         take_separator(text, "月") && take_digits(text, 1, 2);
}

bool starts_with_notice_phrase(std::string_view text) {
  // These may follow 套餐 or 订阅 (the plan's or the subscription's).
  static constexpr std::array<std::string_view, 5> kOwned = {"剩余流量", "剩余时间", "剩余天数", "到期", "重置"};
  static constexpr std::array<std::string_view, 6> kPlain = {"距离重置", "距离下次重置", "流量剩余",
                                                             "流量重置", "有效期",       "过期时间"};
  for (auto phrase : kPlain) {
    if (text.starts_with(phrase)) return true;
  }
  std::string_view rest = text;
  if (!take_prefix(rest, "套餐")) take_prefix(rest, "订阅");
  for (auto phrase : kOwned) {
    if (rest.starts_with(phrase)) return true;
  }
  return false;
}

// An English notice phrase (words apart by white space, any case) followed by white space or a
// colon, ASCII or full-width.
bool starts_with_english_notice(std::string_view text) {
  static constexpr std::array<std::array<std::string_view, 2>, 12> kPhrases = {{
      {"remaining", "traffic"}, {"remaining", "time"}, {"remaining", "days"}, {"traffic", "left"},
      {"traffic", "remaining"}, {"data", "left"},      {"data", "remaining"}, {"expire", ""},
      {"expires", ""},          {"expired", ""},       {"expiry", ""},        {"reset", ""},
  }};
  auto is_space = [](char32_t c) { return is_pattern_space(c); };
  for (const auto& words : kPhrases) {
    std::string_view rest = text;
    if (!base::text::starts_with_ignore_ascii_case(rest, words[0])) continue;
    rest.remove_prefix(words[0].size());
    if (!words[1].empty()) {
      if (!take_char(rest, is_space)) continue;
      while (take_char(rest, is_space)) {
      }
      if (!base::text::starts_with_ignore_ascii_case(rest, words[1])) continue;
      rest.remove_prefix(words[1].size());
    }
    // "reset time", "reset date" and "reset in" start with "reset" and white space already.
    if (take_char(rest, [](char32_t c) { return is_pattern_space(c) || c == ':' || c == U'：'; })) return true;
  }
  return false;
}

}  // namespace

bool same_node(const Node& a, const Node& b) {
  return a.name == b.name && a.protocol == b.protocol && a.server == b.server && a.port == b.port &&
         json::same_value(a.parameters, b.parameters);
}

base::Result<Node> read_node(const Json& value) {
  json::RecordReader record(value, "struct Node", {"name", "protocol", "server", "port", "parameters"},
                            json::RecordOptions().min_elements(4));
  Node node;
  node.name = TRY(record.required<std::string>("name"));
  node.protocol = TRY(record.required<std::string>("protocol"));
  node.server = TRY(record.required<std::string>("server"));
  node.port = TRY(record.required<std::uint16_t>("port"));
  if (const Json* parameters = record.find("parameters")) {
    if (!parameters->is_object()) return base::fail(json::invalid_type(*parameters, "a map"));
    node.parameters = *parameters;
  }
  return node;
}

OrderedJson write_node(const Node& node) {
  OrderedJson out;
  out["name"] = node.name;
  out["protocol"] = node.protocol;
  out["server"] = node.server;
  out["port"] = node.port;
  // Parameters keep ascending key order, as every value document of this subsystem does.
  out["parameters"] = OrderedJson::parse(json::dump(node.parameters));
  return out;
}

OrderedJson write_line_summary(const LineSummary& line) {
  OrderedJson out;
  out["id"] = line.id;
  out["name"] = line.name;
  out["protocol"] = line.protocol;
  out["engine"] = kEngineName;
  return out;
}

bool is_overlay_protocol(std::string_view protocol) {
  return protocol == "tailscale" || protocol == "easytier" || protocol == "zerotier";
}

base::Status check_protocol_supported(const Node& node) {
  if (node.protocol == kVexpathProtocol) return check_kvr_line(node);
  const auto ids = TRY(engine::protocol_catalogue_ids());
  if (std::find(ids.begin(), ids.end(), node.protocol) == ids.end()) {
    return fail_text(kProtocolUnsupportedText);
  }
  if (node.protocol == "snell") return check_snell_version(node);
  return {};
}

base::Status check_kvr_line(const Node& node) {
  if (node.protocol != kVexpathProtocol || base::text::trim(node.name).empty() ||
      node.name.size() > kMaxLineNameBytes || base::text::has_control(node.name) ||
      !is_valid_kvr_host(node.server) || node.port == 0) {
    return fail_text(kKvrLineInvalidText);
  }
  const auto& parameters = node.parameters;
  if (!parameters.is_object() || parameters.size() != 1) return fail_text(kKvrParametersInvalidText);
  auto it = parameters.find(kKvrNodeIdKey);
  if (it == parameters.end() || !it->is_string() || !is_uuid_text(it->get_ref<const std::string&>())) {
    return fail_text(kKvrParametersInvalidText);
  }
  return {};
}

bool is_uuid_text(std::string_view text) {
  if (text.size() != 36) return false;
  for (std::size_t i = 0; i < text.size(); ++i) {
    const char c = text[i];
    if (i == 8 || i == 13 || i == 18 || i == 23) {
      if (c != '-') return false;
    } else if (!base::text::is_ascii_digit(c) && !((c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F'))) {
      return false;
    }
  }
  return true;
}

bool is_info_entry(std::string_view name) {
  std::string_view rest = name;
  while (!rest.empty()) {
    const auto decoded = base::text::decode_one(rest);
    if (decoded.scalar && base::text::is_alphanumeric(*decoded.scalar)) break;
    rest.remove_prefix(decoded.length);
  }
  // Trailing white space is not there for the rule ("Expire " is a line, "Expire 2026" a notice).
  std::size_t end = 0;
  for (std::string_view scan = rest; !scan.empty();) {
    const auto decoded = base::text::decode_one(scan);
    scan.remove_prefix(decoded.length);
    if (!decoded.scalar || !is_pattern_space(*decoded.scalar)) end = rest.size() - scan.size();
  }
  rest = rest.substr(0, end);
  return starts_with_date(rest) || starts_with_notice_phrase(rest) || starts_with_english_notice(rest);
}

base::Result<LineConfig> build_line_config(const Node& node) {
  if (node.protocol == kVexpathProtocol) return build_vexpath_config(node);
  auto proxy = TRY(build_line_proxy(node));
  return LineConfig{json::dump_pretty(line_document(std::move(proxy), node.name)), node.name};
}

std::string build_line_set_config(std::vector<Json> proxies) {
  // The kernel refuses two proxies of one name, which a plan may well hold: a repeated name is
  // tested under a name of its own, as each of them would be tested alone.
  std::unordered_set<std::string> taken;
  Json names = Json::array();
  for (std::size_t i = 0; i < proxies.size(); ++i) {
    const std::string own = proxies[i].at("name").get<std::string>();
    std::string name = own;
    for (std::size_t n = 2; !taken.insert(name).second; ++n) name = fmt::format("{} #{}", own, n);
    proxies[i]["name"] = name;
    names.push_back(std::move(name));
  }
  Json array = Json::array();
  for (auto& proxy : proxies) array.push_back(std::move(proxy));
  return json::dump(lines_document(std::move(array), std::move(names)));
}

base::Result<Json> build_line_proxy(const Node& node) {
  if (has_control_characters(node)) return fail_text(kLineControlText);
  if (!has_line_fields(node)) return fail_text(kLineFieldsInvalidText);
  TRY_STATUS(check_protocol_supported(node));
  for (auto key : kReservedKeys) {
    if (node.parameters.contains(key)) return base::fail(fmt::format(fmt::runtime(kReservedParameterText), key));
  }
  if (node.parameters.contains("dialer-proxy") || node.parameters.contains("detour")) {
    return fail_text(kProxyReferenceText);
  }
  if (auto key = find_local_reference(node.parameters)) {
    return base::fail(fmt::format(fmt::runtime(kLocalReferenceText), *key));
  }

  const std::string_view protocol = node.protocol;
  Json proxy = node.parameters;
  proxy["name"] = node.name;
  proxy["type"] = kernel_type(protocol);
  proxy["server"] = node.server;
  proxy["port"] = node.port;

  if (protocol == "https" || protocol == "socks5-tls") proxy["tls"] = true;
  if (protocol == "naive") {
    if (auto it = proxy.find("tls"); it != proxy.end()) {
      const Json tls = *it;
      proxy.erase(it);
      if (!tls.is_object()) return fail_text(kNaiveTlsInvalidText);
      if (auto sni = tls.find("server_name"); sni != tls.end()) proxy["sni"] = *sni;
      if (auto insecure = tls.find("insecure"); insecure != tls.end()) proxy["skip-cert-verify"] = *insecure;
    }
  }
  if (protocol == "vmess") {
    if (!proxy.contains("alterId")) proxy["alterId"] = 0;
    if (!proxy.contains("cipher")) proxy["cipher"] = "auto";
  }
  if (protocol == "awg" && !proxy.contains("amnezia-wg-option")) return fail_text(kAwgOptionMissingText);
  if (protocol == "socks4a") proxy["remote-dns"] = true;
  if (protocol == "openconnect") {
    const std::string host =
        node.server.find(':') != std::string::npos ? fmt::format("[{}]", node.server) : node.server;
    proxy["server"] = fmt::format("https://{}:{}", host, node.port);
    proxy.erase("port");
  }
  if (protocol == "ss-shadowtls") proxy["plugin"] = "shadow-tls";
  if (is_overlay_protocol(protocol)) {
    proxy.erase("server");
    proxy.erase("port");
  }
  return proxy;
}

}  // namespace lines
