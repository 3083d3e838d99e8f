#pragma once
// The background service's files shipped in `resources/windows-tun`, checked against the
// component manifest embedded when the client was built.
#include <filesystem>
#include <string_view>

#include "base/result.h"
#include "platform/paths.h"

namespace engine::service_ipc {

inline constexpr std::string_view kComponentMissingText = "缺少后台服务组件，请重新安装客户端";
inline constexpr std::string_view kComponentRecordMissingText = "服务组件校验记录缺失";

// The manifest as embedded: {file name: SHA-256 as 64 lowercase hex digits}.
std::string_view component_manifest_text();

// The component's path once its digest matches the manifest (the embedded one unless a test
// passes its own; an empty text stands for the embedded one).
base::Result<std::filesystem::path> verify_service_component(const platform::Paths& paths, std::string_view name,
                                                             std::string_view manifest = {});

}  // namespace engine::service_ipc
