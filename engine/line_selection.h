#pragma once
// Telling a running kernel which member each selection group uses, and checking afterwards that
// it runs the configuration's lines with that selection; and which line automatic selection has
// picked. Everything here blocks.
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "base/result.h"
#include "engine/controller.h"
#include "engine/state_objects.h"

namespace engine {

inline constexpr std::string_view kSelectAddressInvalid = "线路控制地址无效";
inline constexpr std::string_view kSelectIncomplete = "线路选择未完成";
inline constexpr std::string_view kSelectNotApplied = "内核未应用所选线路";
inline constexpr std::string_view kLineWithoutGroups = "线路缺少代理组";
inline constexpr std::string_view kLineGroupInvalid = "线路代理组无效";
inline constexpr std::string_view kKernelLacksMembers = "内核未返回线路成员";
inline constexpr std::string_view kKernelLineDiffers = "内核当前线路与所选线路不一致";
inline constexpr std::string_view kGlobalNotOnLine = "全局代理未使用所选线路";
inline constexpr std::string_view kLineConfigInvalid = "线路配置无效";
inline constexpr std::string_view kLineStateUnavailable = "线路状态不可用";

// PUT /proxies/<group> {"name": member}; the group name travels as one path segment.
base::Status select_group_member(const ControllerEndpoint& endpoint, std::string_view group, std::string_view member);

// Whether the kernel's groups (`answer` of GET /proxies) are the configuration's, with the
// requested selection.
base::Status verify_line_groups(const nlohmann::json& config, const nlohmann::json& answer);

// Selects the first member of every select group (and CORVANE in GLOBAL in global mode), then
// verifies; nothing is sent when nothing needs selecting.
base::Status select_kernel_proxy(const ControllerEndpoint& endpoint, std::string_view config);
base::Status select_kernel_proxy_document(const ControllerEndpoint& endpoint, const nlohmann::json& config);

struct AutomaticLine {
  std::string id;
  std::string name;
  std::string protocol;
  bool operator==(const AutomaticLine&) const = default;
};

// Finds the automatic candidate whose entry id is `id`, under the candidates' own lock.
using AutomaticCandidateLookup = std::function<base::Result<std::optional<AutomaticLine>>(std::string_view id)>;

// The line automatic selection runs now on the running kernel, or none.
base::Result<std::optional<AutomaticLine>> current_automatic_line(engine::Runtime& engine,
                                                                  tun_service::Runtime& service,
                                                                  const AutomaticCandidateLookup& lookup);

}  // namespace engine
