#include "lines/native_entries.h"

#include <optional>
#include <set>

#include "lines/automatic.h"
#include "lines/constants.h"

namespace lines {

namespace {

using base::json::Json;

bool member_is(const Json& object, const char* key, std::string_view text) {
  auto it = object.find(key);
  return it != object.end() && it->is_string() && it->get_ref<const std::string&>() == text;
}

// The first member of the client's select group: the line the kernel uses. Automatic selection
// has a url-test group and no chosen line.
std::optional<std::string> selected_name(const Json& config) {
  auto groups = config.find("proxy-groups");
  if (groups == config.end() || !groups->is_array()) return std::nullopt;
  for (const auto& g : *groups) {
    if (!g.is_object() || !member_is(g, "name", kLineGroupName) || !member_is(g, "type", "select")) continue;
    auto members = g.find("proxies");
    if (members == g.end() || !members->is_array() || members->empty() || !(*members)[0].is_string())
      return std::nullopt;
    return (*members)[0].get<std::string>();
  }
  return std::nullopt;
}

}  // namespace

base::Status fill_native_proxies(Json& config, const PrepareNativeProxy& prepare, bool strict) {
  if (!config.is_object()) return {};
  const auto selected = selected_name(config);
  std::set<std::string> dropped;
  if (auto proxies = config.find("proxies"); proxies != config.end() && proxies->is_array()) {
    for (auto& proxy : *proxies) {
      if (!proxy.is_object() || !member_is(proxy, "type", kVexpathProtocol)) continue;
      auto prepared = prepare(proxy);
      if (prepared) continue;
      const Json name = proxy.value("name", Json());
      if (strict || !name.is_string() || (selected && name.get<std::string>() == *selected)) return prepared;
      dropped.insert(name.get<std::string>());
    }
    if (!dropped.empty()) {
      Json kept = Json::array();
      for (auto& proxy : *proxies) {
        const Json name = proxy.is_object() ? proxy.value("name", Json()) : Json();
        if (name.is_string() && dropped.contains(name.get<std::string>())) continue;
        kept.push_back(std::move(proxy));
      }
      *proxies = std::move(kept);
    }
  }
  auto groups = config.find("proxy-groups");
  if (groups == config.end() || !groups->is_array()) return {};
  for (auto& group : *groups) {
    if (!group.is_object()) continue;
    auto members = group.find("proxies");
    if (members == group.end() || !members->is_array()) continue;
    Json kept = Json::array();
    for (auto& m : *members)
      if (!m.is_string() || !dropped.contains(m.get<std::string>())) kept.push_back(std::move(m));
    if (kept.empty()) return base::fail(std::string(kNoLinesLeftText));
    *members = std::move(kept);
  }
  return {};
}

base::Status NoNativeLineEntries::fill(Json& config, const KernelReady&) {
  return fill_native_proxies(config, [](Json&) -> base::Status {
    return base::fail(std::string(kNativeLinesUnavailableText));
  });
}

}  // namespace lines
