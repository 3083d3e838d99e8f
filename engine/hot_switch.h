#pragma once
// Changing the line of a running kernel without restarting it. Two forms are possible: a pure
// re-selection when the new configuration differs from the running one only in the order of its
// selection groups' members, and an upload of the whole configuration through the controller when
// only the proxies and groups differ. Anything else answers false, and the caller restarts the
// kernel. Everything here blocks.
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "base/result.h"
#include "engine/controller.h"

namespace engine {

inline constexpr std::string_view kNewLineConfigInvalid = "新线路配置无效";
inline constexpr std::string_view kOldLineConfigInvalid = "旧线路配置无效";
inline constexpr std::string_view kHotUpdateIncomplete = "线路热更新未完成";
inline constexpr std::string_view kHotUpdateRefused = "内核拒绝线路热更新";
inline constexpr std::string_view kLineSelectionAmbiguous = "线路选择未能唯一确定";

// False when any object inside `value`, at any depth, names a file of this machine ("ca", "path",
// "certificate", "private-key", "client-fingerprint-path"); such a line never goes in by upload.
bool proxies_without_local_files(const nlohmann::json& value);

// Whether the kernel at `endpoint`, running `old_text`, now runs `new_text` (true), or nothing was
// changed and a restart is needed (false).
base::Result<bool> hot_switch_config(const ControllerEndpoint& endpoint, const std::string& old_text,
                                     const std::string& new_text);

}  // namespace engine
