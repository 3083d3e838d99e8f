#include "lines/automatic.h"

#include <algorithm>
#include <array>
#include <map>

#include "base/text.h"
#include "lines/constants.h"

namespace lines {

namespace {

using base::json::Json;

constexpr std::array<std::string_view, 18> kForeignKeys = {
    "ca",          "plugin",       "script",        "output",       "execute",          "command",
    "include",     "ca_path",      "log-output",    "hosts-file",   "certificate",      "private-key",
    "dialer-proxy", "include-path", "certificate-path", "private-key-path", "working-directory",
    "client-fingerprint-path"};
constexpr std::size_t kPathTextMaxBytes = 4096;
constexpr std::size_t kHttpPathsMax = 16;

bool is_path_text(const Json& v) {
  if (!v.is_string()) return false;
  const auto& s = v.get_ref<const std::string&>();
  if (s.empty() || s.size() > kPathTextMaxBytes || s[0] != '/') return false;
  return !base::text::has_control(s);
}

bool allowed_path(const Json& path, std::string_view owner_key) {
  if (owner_key == "ws-opts") return is_path_text(path);
  if (owner_key == "http-opts") {
    if (is_path_text(path)) return true;
    if (!path.is_array() || path.empty() || path.size() > kHttpPathsMax) return false;
    return std::all_of(path.begin(), path.end(), is_path_text);
  }
  return false;
}

// Calls `visit` for each account entry (notice pseudo-lines included) in store order until it
// answers false.
template <typename F>
void for_each_account_entry(const std::vector<Subscription>& subscriptions, std::string_view refresh_address, F visit) {
  for (const auto& s : subscriptions) {
    if (!is_account_subscription(s, refresh_address)) continue;
    for (const auto& e : s.entries)
      if (!visit(e)) return;
  }
}

base::Result<Json> parse_config(std::string_view text) {
  auto parsed = base::json::parse(text);
  if (!parsed) return base::fail(std::string(kLineConfigInvalidText));
  return std::move(*parsed);
}

Json first_proxy(const Json& config) {
  if (!config.is_object()) return Json();
  auto it = config.find("proxies");
  if (it == config.end() || !it->is_array() || it->empty()) return Json();
  return (*it)[0];
}

}  // namespace

bool is_self_contained_proxy(const Json& value, std::string_view key) {
  if (value.is_object()) {
    for (auto foreign : kForeignKeys)
      if (value.contains(std::string(foreign))) return false;
    if (auto path = value.find("path"); path != value.end() && !allowed_path(*path, key)) return false;
    for (const auto& [k, v] : value.items()) {
      if (k == "path") continue;
      if (!is_self_contained_proxy(v, k)) return false;
    }
    return true;
  }
  if (value.is_array()) {
    for (const auto& v : value)
      if (!is_self_contained_proxy(v, key)) return false;
  }
  return true;
}

base::Result<Node> find_account_line(const std::vector<Subscription>& subscriptions, std::string_view refresh_address,
                                     std::string_view id) {
  std::optional<Node> found;
  for_each_account_entry(subscriptions, refresh_address, [&](const Entry& e) {
    if (e.id != id) return true;
    found = e.node;
    return false;
  });
  if (!found) return base::fail(base::ErrorKind::kMissing, std::string(kLineMissingText));
  return std::move(*found);
}

bool is_line_missing_error(const base::Error& error) { return error.kind == base::ErrorKind::kMissing; }

base::Result<ConnectConfig> build_connect_config(const std::vector<Subscription>& subscriptions,
                                                 std::string_view refresh_address, std::string_view id,
                                                 AutomaticMembers& members) {
  if (id != kAutomaticLineId) {
    auto node = TRY(find_account_line(subscriptions, refresh_address, id));
    auto line = TRY(build_line_config(node));
    return ConnectConfig{std::move(node), std::move(line.text), std::string(id)};
  }

  auto entries = account_line_entries(subscriptions, refresh_address);
  Json proxies = Json::array();
  Json names = Json::array();
  Json base;
  const Entry* first = nullptr;
  for (const auto& e : entries) {
    if (!check_protocol_supported(e.node)) continue;
    auto line = TRY(build_line_config(e.node));
    auto parsed = TRY(parse_config(line.text));
    Json proxy = first_proxy(parsed);
    if (proxy.is_object()) proxy["name"] = e.id;
    proxies.push_back(std::move(proxy));
    names.push_back(e.id);
    base = std::move(parsed);
    if (!first) first = &e;
  }
  if (!first) return base::fail(std::string(kNoAutomaticLinesText));
  base["proxies"] = std::move(proxies);
  base["proxy-groups"] = Json::array({Json{{"name", std::string(kLineGroupName)},
                                           {"type", "url-test"},
                                           {"proxies", std::move(names)},
                                           {"url", std::string(kConnectivityCheckUrl)},
                                           {"expected-status", "204"},
                                           {"interval", 300},
                                           {"tolerance", 50},
                                           {"lazy", true}}});
  ConnectConfig out{first->node, base.dump(), first->id};
  members.replace(std::move(entries));
  return out;
}

base::Result<std::string> add_account_lines(std::string_view config, std::string_view chosen_id,
                                            const std::vector<Subscription>& subscriptions,
                                            std::string_view refresh_address) {
  if (chosen_id == kAutomaticLineId) return std::string(config);
  auto parsed = TRY(parse_config(config));
  if (!TRY(add_account_lines_to(parsed, chosen_id, subscriptions, refresh_address))) return std::string(config);
  return parsed.dump();
}

base::Result<bool> add_account_lines_to(Json& config, std::string_view chosen_id,
                                        const std::vector<Subscription>& subscriptions,
                                        std::string_view refresh_address) {
  if (chosen_id == kAutomaticLineId) return false;
  Json chosen = first_proxy(config);
  if (!chosen.is_object()) return base::fail(std::string(kLineWithoutOutboundText));
  chosen["name"] = std::string(chosen_id);
  std::map<std::string, Json> table;
  table.emplace(std::string(chosen_id), std::move(chosen));

  for_each_account_entry(subscriptions, refresh_address, [&](const Entry& e) {
    if (e.id == chosen_id || is_info_entry(e.node.name) || !check_protocol_supported(e.node)) return true;
    auto line = build_line_config(e.node);
    if (!line) return true;
    auto companion = base::json::parse(line->text);
    if (!companion) return true;
    Json proxy = first_proxy(*companion);
    if (!proxy.is_object() || !is_self_contained_proxy(proxy)) return true;
    proxy["name"] = e.id;
    table[e.id] = std::move(proxy);
    return true;
  });

  Json proxies = Json::array();
  Json members = Json::array({std::string(chosen_id)});
  for (auto& [id, proxy] : table) {
    proxies.push_back(std::move(proxy));
    if (id != chosen_id) members.push_back(id);
  }
  // Put in, measured, and taken out again when the whole would be too large.
  Json groups =
      Json::array({Json{{"name", std::string(kLineGroupName)}, {"type", "select"}, {"proxies", std::move(members)}}});
  auto old_proxies = config.find("proxies") != config.end() ? std::optional<Json>(std::move(config["proxies"])) : std::nullopt;
  auto old_groups =
      config.find("proxy-groups") != config.end() ? std::optional<Json>(std::move(config["proxy-groups"])) : std::nullopt;
  config["proxies"] = std::move(proxies);
  config["proxy-groups"] = std::move(groups);
  if (base::json::compact_size(config) <= kCompanionConfigMaxBytes) return true;
  auto restore = [&config](const char* key, std::optional<Json>& old) {
    if (old) {
      config[key] = std::move(*old);
    } else {
      config.erase(key);
    }
  };
  restore("proxies", old_proxies);
  restore("proxy-groups", old_groups);
  return false;
}

std::optional<Node> automatic_line_to_prepare(const std::vector<Subscription>& subscriptions,
                                              std::string_view refresh_address, const RecentDelay& recent_delay) {
  constexpr std::uint32_t kUntested = 65535;
  std::optional<Node> best;
  std::uint32_t best_delay = 0;
  for (const auto& s : subscriptions) {
    if (!is_account_subscription(s, refresh_address)) continue;
    for (const auto& e : s.entries) {
      if (e.node.protocol != kVexpathProtocol) return std::nullopt;
      const std::uint32_t delay = recent_delay(e.id).value_or(kUntested);
      if (!best || delay < best_delay) {
        best = e.node;
        best_delay = delay;
      }
    }
  }
  return best;
}

}  // namespace lines
