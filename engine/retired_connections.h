#pragma once
// After a line switch, connections that the kernel opened through the replaced line keep running
// until they end by themselves. This closes those still routed through a line the new
// configuration no longer uses as the client's choice, in parallel batches within a time budget,
// and stops quietly as soon as a newer connect, switch or stop owns the kernel. Blocking; runs on
// the blocking pool and never takes ConnectionGate.
#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>
#include <set>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "base/result.h"
#include "engine/controller.h"
#include "engine/run_constants.h"

namespace engine {

inline constexpr std::string_view kOldLineProxiesInvalid = "旧线路出站无效";
inline constexpr std::string_view kOldLineGroupsInvalid = "旧线路代理组无效";
inline constexpr std::string_view kOldLineMembersInvalid = "旧线路成员无效";
inline constexpr std::string_view kKernelConnectionsMissing = "内核未返回连接状态";
inline constexpr std::string_view kKernelConnectionIdInvalid = "内核连接标识无效";
inline constexpr std::string_view kTooManyRetiredConnections = "旧线路连接过多，请手动清理";
inline constexpr std::string_view kRetiredCleanupTimedOut = "旧线路连接清理超时";
inline constexpr std::string_view kRetiredClosePartial = "部分旧线路连接未能关闭，可在连接页面重试";

// What a switch leaves for the clean-up.
struct SwitchRecord {
  std::uint64_t generation = 0;  // connection_generation of the switch
  std::string session;           // the session identifier of the kernel run the switch ended on
  std::string old_config;
  std::string new_config;
  std::uint64_t started_at = 0;  // Windows file time (100 ns since 1601-01-01 UTC)
};

// An RFC 3339 date-time as a Windows file time; none when it does not parse.
std::optional<std::uint64_t> parse_rfc3339_file_time(std::string_view text);
// Wall-clock time as a Windows file time.
std::uint64_t file_time_of(std::chrono::system_clock::time_point t);

struct RetiredCleanupEnv {
  // The running kernel's controller, or an error when none runs.
  std::function<base::Result<ControllerEndpoint>()> controller;
  std::atomic<std::uint64_t>& generation;
  std::chrono::milliseconds budget = kRetiredCloseBudget;
};

// True while the generation is the switch's and the running kernel is the switch's run.
bool switch_still_current(const RetiredCleanupEnv& env, const SwitchRecord& record);

// The client group's real members in `old_config` (only the selected one for a select group).
base::Result<std::set<std::string>> old_line_members(const nlohmann::json& old_config);
// The client group's members in `new_config` (only the selected one for a select group).
std::set<std::string> new_line_members(const nlohmann::json& new_config);

base::Status close_retired_connections(const RetiredCleanupEnv& env, const SwitchRecord& record);

}  // namespace engine
