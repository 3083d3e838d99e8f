/*
 * Moves a running kernel to a new line through its controller. Both texts are parsed and first
 * compared for a pure re-selection; failing that, the new configuration is uploaded if only
 * proxies, groups and controller keys differ. Where requests are sent, the first member of each
 * selection group is selected and the kernel's groups are then verified. False is answered only
 * before the first request; from then on a problem is an error, since the kernel may already have
 * changed.
 */
#include "engine/hot_switch.h"

#include <algorithm>
#include <array>
#include <optional>
#include <utility>
#include <vector>

#include "base/json.h"
#include "engine/line_selection.h"
#include "engine/run_constants.h"

namespace engine {

namespace {

using nlohmann::json;

// Left out of the comparisons, so a difference in these keys alone does not force a restart.
constexpr std::array<std::string_view, 3> kControllerKeys = {"external-controller", "secret", "external-ui"};
constexpr std::array<std::string_view, 5> kLocalFileKeys = {"ca", "path", "certificate", "private-key",
                                                            "client-fingerprint-path"};

// A missing or non-text type makes it an ordinary group, not an error.
bool is_selection_group(const json& group) {
  if (!group.is_object()) return false;
  auto it = group.find("type");
  return it != group.end() && it->is_string() && it->get_ref<const std::string&>() == "select";
}

void drop_keys(json& object, std::initializer_list<std::string_view> keys) {
  for (auto key : keys) object.erase(std::string(key));
}

void drop_controller_keys(json& object) {
  for (auto key : kControllerKeys) object.erase(std::string(key));
}

// The parser's own message is replaced by `invalid`. Any JSON value passes, so the caller checks
// for an object itself.
base::Result<json> parse_object_text(const std::string& text, std::string_view invalid) {
  auto parsed = base::json::parse(text);
  if (!parsed) return base::fail(std::string(invalid));
  return std::move(*parsed);
}

// Sorts the members of every selection group; false when one holds anything but texts.
bool normalise_selection_groups(json& config) {
  auto it = config.find("proxy-groups");
  if (it == config.end() || !it->is_array()) return true;
  for (auto& group : *it) {
    if (!is_selection_group(group)) continue;
    auto members = group.find("proxies");
    if (members == group.end() || !members->is_array()) return false;
    for (const auto& m : *members)
      if (!m.is_string()) return false;
    // Sorting both sides hides the order from the comparison: ["line-a","DIRECT"] and
    // ["DIRECT","line-a"] both become ["DIRECT","line-a"].
    std::sort(members->begin(), members->end(),
              [](const json& a, const json& b) { return a.get_ref<const std::string&>() < b.get_ref<const std::string&>(); });
  }
  return true;
}

// Form 1: answers the selections to make when only the order of selection members differs.
std::optional<std::vector<std::pair<std::string, std::string>>> reselection(json a, json b) {
  // Both parameters are copies, so erasing and sorting here leave the caller's configurations
  // intact for the upload path.
  drop_controller_keys(a);
  drop_controller_keys(b);
  auto bg = b.find("proxy-groups");
  auto ag = a.find("proxy-groups");
  if (bg == b.end() || !bg->is_array()) return std::nullopt;
  if (ag == a.end() || !ag->is_array() || ag->size() != bg->size()) return std::nullopt;
  std::vector<std::pair<std::string, std::string>> selections;
  for (const auto& group : *bg) {
    if (!is_selection_group(group)) continue;
    auto members = group.find("proxies");
    auto name = group.find("name");
    if (members == group.end() || !members->is_array() || members->empty() || !(*members)[0].is_string())
      return std::nullopt;
    if (name == group.end() || !name->is_string()) return std::nullopt;
    selections.emplace_back(name->get<std::string>(), (*members)[0].get<std::string>());
  }
  // Must follow the loop above, which reads the first members: ["line-b","DIRECT"] selects line-b,
  // but once sorted it would select DIRECT. Groups of other types are not sorted.
  if (!normalise_selection_groups(a) || !normalise_selection_groups(b)) return std::nullopt;
  if (!base::json::same_value(a, b)) return std::nullopt;
  return selections;
}

base::Status verify_against(const ControllerEndpoint& endpoint, const json& config) {
  auto answer = TRY(controller_request(endpoint, "/proxies", false));
  return verify_line_groups(config, answer);
}

// Selects the first member of every selection group of the uploaded configuration.
base::Status reselect_uploaded(const ControllerEndpoint& endpoint, const json& payload) {
  auto groups = payload.find("proxy-groups");
  // The kernel has already taken the upload at this point, so malformed groups are errors here,
  // whereas reselection merely answers none.
  if (groups == payload.end() || !groups->is_array()) return base::fail(std::string(kLineWithoutGroups));
  for (const auto& group : *groups) {
    if (!is_selection_group(group)) continue;
    auto members = group.find("proxies");
    if (members == group.end() || !members->is_array()) return base::fail(std::string(kLineGroupInvalid));
    if (members->empty() || !(*members)[0].is_string()) return base::fail(std::string(kLineSelectionAmbiguous));
    auto name = group.find("name");
    if (name == group.end() || !name->is_string()) return base::fail(std::string(kLineGroupInvalid));
    TRY_STATUS(select_group_member(endpoint, name->get_ref<const std::string&>(),
                                   (*members)[0].get_ref<const std::string&>()));
  }
  // In global mode one more selection is needed beyond the configuration's own groups:
  // kGlobalGroup is pointed at kClientGroup.
  auto mode = payload.find("mode");
  if (mode != payload.end() && mode->is_string() && mode->get_ref<const std::string&>() == "global")
    TRY_STATUS(select_group_member(endpoint, kGlobalGroup, kClientGroup));
  return {};
}

}  // namespace

// The presence of a key decides, whatever its value, even an empty text. Null and plain values
// pass.
bool proxies_without_local_files(const json& value) {
  if (value.is_object()) {
    for (auto key : kLocalFileKeys)
      if (value.contains(std::string(key))) return false;
    for (const auto& [k, v] : value.items())
      if (!proxies_without_local_files(v)) return false;
  } else if (value.is_array()) {
    for (const auto& v : value)
      if (!proxies_without_local_files(v)) return false;
  }
  return true;
}

base::Result<bool> hot_switch_config(const ControllerEndpoint& endpoint, const std::string& old_text,
                                     const std::string& new_text) {
  // The new text is parsed first, so its error wins when both are broken.
  auto fresh = TRY(parse_object_text(new_text, kNewLineConfigInvalid));
  auto running = TRY(parse_object_text(old_text, kOldLineConfigInvalid));
  if (!fresh.is_object() || !running.is_object()) return base::fail(std::string(kLineConfigInvalid));

  if (auto selections = reselection(running, fresh)) {
    // Empty when the configurations match and hold no selection group; there is nothing to send.
    if (selections->empty()) return true;
    for (const auto& [group, member] : *selections) TRY_STATUS(select_group_member(endpoint, group, member));
    TRY_STATUS(verify_against(endpoint, fresh));
    return true;
  }

  auto proxies = fresh.find("proxies");
  // Only the new proxies are searched; a configuration without them passes.
  if (proxies != fresh.end() && !proxies_without_local_files(*proxies)) return false;
  json a = running;
  json b = fresh;
  // What remains after these removals must be equal; a changed mixed-port, mode or rule therefore
  // ends in a restart.
  drop_keys(a, {"proxies", "proxy-groups"});
  drop_keys(b, {"proxies", "proxy-groups"});
  drop_controller_keys(a);
  drop_controller_keys(b);
  if (!base::json::same_value(a, b)) return false;

  json payload = fresh;
  // The kernel keeps its present address and secret, whatever the new text says, so the requests
  // that follow still reach it.
  payload["external-controller"] = endpoint.address;
  payload["secret"] = endpoint.secret;
  ControllerExchange put;
  put.method = "PUT";
  put.path = "/configs";
  // The configuration travels as a JSON text inside a JSON object, hence the two dumps.
  put.body = json{{"payload", payload.dump()}}.dump();
  put.timeout = endpoint.limits.upload;
  put.read_body = false;
  auto answer = controller_exchange(endpoint, put);
  // Without an answer it is unknown whether the kernel applied the upload, so false, which
  // promises that nothing changed, is ruled out.
  if (!answer) return base::fail(std::string(kHotUpdateIncomplete));
  // 204 passes, 400 is a refusal.
  if (answer->status < 200 || answer->status > 299) return base::fail(std::string(kHotUpdateRefused));

  // Selecting comes first, so that the verification sees the groups as they finally stand.
  TRY_STATUS(reselect_uploaded(endpoint, payload));
  TRY_STATUS(verify_against(endpoint, payload));
  return true;
}

}  // namespace engine
