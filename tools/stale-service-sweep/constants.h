#pragma once
// Names, limits and time-outs of stale-service-sweep.
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <string_view>

namespace sweep {

using namespace std::chrono_literals;

// The one command line the tool accepts, compared byte for byte.
inline constexpr std::string_view kCleanupArgument = "--cleanup";

// Exit codes.
inline constexpr int kExitSuccess = 0;
inline constexpr int kExitFailure = 1;
inline constexpr int kExitUsage = 2;

// The legacy service is this prefix and the build's tenant id (20 lowercase hexadecimal digits).
inline constexpr std::string_view kLegacyServicePrefix = "CorvaneTun-";
inline constexpr std::size_t kTenantIdChars = 20;

// After the stop control the service gets this long to reach STOPPED, polled at this pace.
inline constexpr std::chrono::milliseconds kStopWaitLimit = 30s;
inline constexpr std::chrono::milliseconds kStopPollInterval = 100ms;
inline constexpr std::string_view kServiceNotStoppedText = "服务尚未停止，网络保护已保留";

// Filter keys: SHA-256 over this context, a zero byte, the name, a zero byte and the kind.
inline constexpr std::string_view kKeyContext = "Corvane TUN restart protection v1";
inline constexpr std::string_view kProviderKind = "provider";
inline constexpr std::string_view kSublayerKind = "sublayer";

// The filtering engine session the cleanup opens.
inline constexpr std::string_view kSessionDisplayName = "Corvane TUN restart protection";
inline constexpr std::uint32_t kTxnWaitTimeoutMs = 5000;
// Filters fetched per enumeration call.
inline constexpr std::uint32_t kFilterEnumBatch = 128;

// Machine-state files under the platform state root.
inline constexpr std::string_view kServiceTableName = "services.json";
inline constexpr std::string_view kFilterStoreDirName = "filtering-platform";
inline constexpr std::string_view kFilterStoreFileName = "engine.json";
inline constexpr std::string_view kFilterLockFileName = "engine.lock";
inline constexpr std::size_t kStateFileLimitBytes = 4 * 1024 * 1024;
inline constexpr std::size_t kFilterStoreLimitBytes = 64 * 1024 * 1024;
inline constexpr std::chrono::milliseconds kTableLockLimit = 5s;
// Members the tool does not know are kept and written back by walks that recurse; a state file
// nested deeper than this is taken for damaged (the client's own JSON limit).
inline constexpr int kStateFileMaxDepth = 128;

}  // namespace sweep
