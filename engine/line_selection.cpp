#include "engine/line_selection.h"

#include <algorithm>
#include <cctype>
#include <unordered_set>

#include "engine/engine_state.h"
#include "engine/run_constants.h"

namespace engine {

namespace {

// One path segment: what encode_url_path keeps, except that "/" is encoded too.
std::string encode_segment(std::string_view segment) {
  std::string out;
  for (char c : encode_url_path(segment)) {
    if (c == '/') {
      out += "%2F";
    } else {
      out += c;
    }
  }
  return out;
}

bool valid_host_port(std::string_view address) {
  if (address.empty()) return false;
  return std::all_of(address.begin(), address.end(), [](unsigned char c) {
    return std::isalnum(c) || c == '.' || c == ':' || c == '-' || c == '[' || c == ']';
  });
}

const nlohmann::json* member(const nlohmann::json& object, std::string_view key) {
  if (!object.is_object()) return nullptr;
  auto it = object.find(key);
  return it == object.end() ? nullptr : &*it;
}

bool is_text(const nlohmann::json* value, std::string_view text) {
  return value && value->is_string() && value->get_ref<const std::string&>() == text;
}

// Group members compared by value, without copying them.
struct MemberHash {
  std::size_t operator()(const nlohmann::json* value) const { return std::hash<nlohmann::json>{}(*value); }
};
struct MemberEqual {
  bool operator()(const nlohmann::json* a, const nlohmann::json* b) const { return *a == *b; }
};

}  // namespace

base::Status select_group_member(const ControllerEndpoint& endpoint, std::string_view group, std::string_view name) {
  if (!valid_host_port(endpoint.address)) return base::fail(std::string(kSelectAddressInvalid));
  ControllerExchange put;
  put.method = "PUT";
  put.path = "/proxies/" + encode_segment(group);
  put.body = nlohmann::json{{"name", name}}.dump();
  put.timeout = endpoint.limits.select;
  put.read_body = false;
  auto answer = controller_exchange(endpoint, put);
  if (!answer) return base::fail(std::string(kSelectIncomplete));
  if (answer->status < 200 || answer->status > 299) return base::fail(std::string(kSelectNotApplied));
  return {};
}

base::Status verify_line_groups(const nlohmann::json& config, const nlohmann::json& answer) {
  const auto* groups = member(config, "proxy-groups");
  if (!groups || !groups->is_array() || groups->empty()) return base::fail(std::string(kLineWithoutGroups));
  const auto* kernel_groups = member(answer, "proxies");
  auto differs = [] { return base::fail(std::string(kKernelLineDiffers)); };
  for (const auto& group : *groups) {
    const auto* name = member(group, "name");
    const auto* proxies = member(group, "proxies");
    if (!name || !name->is_string() || !proxies || !proxies->is_array())
      return base::fail(std::string(kLineGroupInvalid));
    const auto* kernel_group = kernel_groups ? member(*kernel_groups, name->get_ref<const std::string&>()) : nullptr;
    const auto* all = kernel_group ? member(*kernel_group, "all") : nullptr;
    if (!all || !all->is_array()) return base::fail(std::string(kKernelLacksMembers));
    if (proxies->empty() || proxies->size() != all->size()) return differs();
    // Groups can hold thousands of lines: the kernel's members go into a hash set once, so the
    // check stays linear in the group's size.
    std::unordered_set<const nlohmann::json*, MemberHash, MemberEqual> kernel_members;
    kernel_members.reserve(all->size());
    for (const auto& m : *all) kernel_members.insert(&m);
    for (const auto& p : *proxies)
      if (!kernel_members.contains(&p)) return differs();
    const auto* now_member = member(*kernel_group, "now");
    nlohmann::json now = now_member ? *now_member : nlohmann::json(nullptr);
    if (std::find(proxies->begin(), proxies->end(), now) == proxies->end()) return differs();
    if (is_text(member(group, "type"), "select") && now != proxies->front()) return differs();
  }
  if (is_text(member(config, "mode"), "global")) {
    const auto* global = kernel_groups ? member(*kernel_groups, kGlobalGroup) : nullptr;
    if (!global || !is_text(member(*global, "now"), kClientGroup)) return base::fail(std::string(kGlobalNotOnLine));
  }
  return {};
}

base::Status select_kernel_proxy(const ControllerEndpoint& endpoint, std::string_view config) {
  auto parsed = nlohmann::json::parse(config, nullptr, false);
  if (parsed.is_discarded()) return base::fail(std::string(kLineConfigInvalid));
  return select_kernel_proxy_document(endpoint, parsed);
}

base::Status select_kernel_proxy_document(const ControllerEndpoint& endpoint, const nlohmann::json& parsed) {
  const auto* groups = member(parsed, "proxy-groups");
  bool global = is_text(member(parsed, "mode"), "global");
  bool needed = global;
  if (groups && groups->is_array()) {
    for (const auto& group : *groups) {
      const auto* proxies = member(group, "proxies");
      if (is_text(member(group, "type"), "select") && proxies && proxies->is_array() && proxies->size() > 1)
        needed = true;
    }
  }
  if (!needed) return {};
  if (groups && groups->is_array()) {
    for (const auto& group : *groups) {
      if (!is_text(member(group, "type"), "select")) continue;
      const auto* name = member(group, "name");
      const auto* proxies = member(group, "proxies");
      if (!name || !name->is_string() || !proxies || !proxies->is_array() || proxies->empty() ||
          !proxies->front().is_string())
        return base::fail(std::string(kLineGroupInvalid));
      TRY_STATUS(select_group_member(endpoint, name->get_ref<const std::string&>(),
                                     proxies->front().get_ref<const std::string&>()));
    }
  }
  if (global) TRY_STATUS(select_group_member(endpoint, kGlobalGroup, kClientGroup));
  auto answer = TRY(controller_request(endpoint, "/proxies", false));
  return verify_line_groups(parsed, answer);
}

base::Result<std::optional<AutomaticLine>> current_automatic_line(engine::Runtime& engine,
                                                                  tun_service::Runtime& service,
                                                                  const AutomaticCandidateLookup& lookup) {
  auto endpoint = TRY(kernel_controller(engine, service));
  auto answer = TRY(controller_request(endpoint, "/proxies", false));
  const auto* groups = member(answer, "proxies");
  std::optional<std::string> now;
  for (auto group : {kClientGroup, kFallbackGroup}) {
    const auto* g = groups ? member(*groups, group) : nullptr;
    const auto* n = g ? member(*g, "now") : nullptr;
    if (n && n->is_string()) {
      now = n->get<std::string>();
      break;
    }
  }
  if (!now) return std::optional<AutomaticLine>();
  return lookup(*now);
}

}  // namespace engine
