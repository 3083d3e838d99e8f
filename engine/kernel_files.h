#pragma once
// The kernel's files: where the executable and its work directory are, the kernel record embedded
// at build time, the digest check that guards every run, and the kernel's command line.
//
// The check hands back the file it hashed, still open: the test and the start run that very
// file (base::ProcessOptions::executable_fd), so nothing put at the path between the check and
// the start can run in its place.
#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <set>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "base/fs.h"
#include "base/result.h"
#include "platform/paths.h"

namespace engine {

inline constexpr std::string_view kKernelNotInstalled = "pelk 内核尚未安装";
inline constexpr std::string_view kKernelRecordsUnreadable = "内核完整性记录读取失败";
inline constexpr std::string_view kKernelVersionsUnreadable = "内核版本记录读取失败";
inline constexpr std::string_view kKernelRecordMissing = "缺少内核完整性记录";
inline constexpr std::string_view kKernelRecordInvalid = "内核完整性记录无效";
inline constexpr std::string_view kKernelFileUnreadable = "无法读取内核文件";
inline constexpr std::string_view kKernelFileTypeInvalid = "内核文件类型无效，请重新安装客户端";
inline constexpr std::string_view kKernelFileOpenFailed = "无法打开内核文件";
inline constexpr std::string_view kKernelDigestReadFailed = "内核校验读取失败";
inline constexpr std::string_view kKernelFileModified = "内核文件已被修改，已阻止运行，请重新安装官方客户端";

struct KernelLaunch {
  std::filesystem::path executable;
  std::filesystem::path work_dir;     // exists
  std::filesystem::path config_path;  // work_dir / "config.yaml"
  // The executable as opened and hashed; start it through this descriptor.
  std::shared_ptr<const base::UniqueFd> executable_file;
};

// The kernel record list as embedded when the client was built (one record for "pelk").
std::string_view kernel_record_list_text();

// The embedded list read as JSON (the reader's error when it does not parse).
base::Result<nlohmann::json> kernel_records();

// `resources/cores/pelk.exe` of the install.
base::Result<std::filesystem::path> kernel_executable_path(const platform::Paths& paths);
// `cores/pelk.exe` of the data directory (a directory), not created here.
base::Result<std::filesystem::path> kernel_work_dir_path(const platform::Paths& paths);

// Checks the executable against the record list and creates the work directory. The record list
// is the embedded one unless a test passes its own (an empty one stands for the embedded one).
base::Result<KernelLaunch> prepare_kernel_launch(const platform::Paths& paths);
base::Result<KernelLaunch> prepare_kernel_launch(const platform::Paths& paths, std::string_view record_list);

// Opens the file (not through a link), hashes it and compares with `expected` (64 lowercase hex
// digits); answers the open file on a match.
base::Result<base::UniqueFd> open_checked_file(const std::filesystem::path& path, std::string_view expected);
base::Status check_kernel_digest(const std::filesystem::path& path, std::string_view expected);

// ["-t",] "-d", work_dir, "-f", file.
std::vector<std::string> build_kernel_args(bool test, std::string_view file,
                                           const std::filesystem::path& work_dir);

std::string hex_lower(std::span<const std::uint8_t> bytes);

// The members of a proxy group that name a proxy of the configuration (PASS, DIRECT and REJECT
// and anything else are left out).
std::set<std::string> collect_group_members(const nlohmann::json& members, const nlohmann::json& proxies);

// 1 to 128 characters of "-", digits and ASCII letters.
std::optional<std::string_view> valid_connection_id(std::string_view id);

// Body of `core_versions`: the record list as it is embedded.
base::Result<nlohmann::json> core_versions();

}  // namespace engine
