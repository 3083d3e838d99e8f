#pragma once
// The service components shipped in the install's `resources/windows-tun`, checked against the
// digests recorded when the client was built, and the removal of the legacy per-tenant TUN
// service through the cleanup tool stale-service-sweep.
//
// A component is checked and started from one open file: the digest is taken from the descriptor
// that the start then runs (platform::Elevation::run_elevated_file), so a file put at the path
// after the check never runs elevated.
#include <filesystem>
#include <memory>
#include <string>
#include <string_view>

#include "base/fs.h"
#include "base/result.h"
#include "platform/elevation.h"
#include "platform/paths.h"
#include "platform/system_programs.h"

namespace engine {

inline constexpr std::string_view kServiceComponentMissing = "缺少后台服务组件，请重新安装客户端";
inline constexpr std::string_view kServiceComponentRecordMissing = "服务组件校验记录缺失";
inline constexpr std::string_view kLegacyCleanupFailed = "旧服务清理失败，请重试";

// The component manifest as embedded at build time: a JSON object from component file name to
// the SHA-256 of the shipped file (64 lowercase hexadecimal digits).
std::string_view service_component_manifest_text();

struct VerifiedComponent {
  std::filesystem::path path;
  // The component as opened and hashed; start it through this descriptor.
  std::shared_ptr<const base::UniqueFd> file;
};

// `resources/windows-tun/<name>` of the install, checked against the manifest (the embedded one
// unless a test passes its own). The digest check's texts are the kernel check's.
base::Result<VerifiedComponent> verify_service_component(const platform::Paths& paths, std::string_view name,
                                                         std::string_view manifest = {});

// "CorvaneTun-" and the build's tenant id, the name the cleanup tool is built with too.
std::string legacy_service_name();

// `sc.exe query <legacy service>`: exit code 0 means the service exists; any other code means it
// does not. Fails only when sc.exe cannot be run.
base::Result<bool> legacy_service_present(platform::SystemPrograms& programs);

// Verifies the cleanup tool and runs it elevated with `--cleanup`, waiting for it. Its exit code
// decides: 0 succeeds, anything else is "旧服务清理失败，请重试"; so is a start that fails (a
// declined prompt included), whose system text goes to the connection log.
base::Status run_legacy_cleanup(const platform::Paths& paths, platform::Elevation& elevation,
                                std::string_view manifest = {});

// The first step of registering the background service: the cleanup runs only while the legacy
// service exists. When sc.exe cannot be run: "旧服务清理失败，请重试", the system's text logged.
base::Status remove_legacy_service(const platform::Paths& paths, platform::SystemPrograms& programs,
                                   platform::Elevation& elevation, std::string_view manifest = {});

}  // namespace engine
