#pragma once
// Names, limits and time-outs of the kernel engine.
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <string_view>

namespace engine {

using namespace std::chrono_literals;

// The one built-in kernel, as command results and records name it.
inline constexpr std::string_view kEngineName = "pelk";
// Its file in the install's `resources/cores`, and the name of its work directory under the
// data directory's `cores`.
inline constexpr std::string_view kKernelFileName = "pelk.exe";
inline constexpr std::string_view kCoresDirName = "cores";
inline constexpr std::string_view kKernelConfigName = "config.yaml";
// Where an older version kept its saved configuration, under the data directory.
inline constexpr std::string_view kLegacyKernelDirName = "mihomo";

// Kernel configurations, as tested, saved and started.
inline constexpr std::size_t kKernelConfigMaxBytes = 1'048'576;
// The configuration test gives the kernel this long, polling its exit at this pace.
inline constexpr std::chrono::milliseconds kConfigTestTimeLimit = 15s;
inline constexpr std::chrono::milliseconds kConfigTestPollInterval = 10ms;

// The digest check reads the executable in chunks of this size.
inline constexpr std::size_t kDigestChunkBytes = 65'536;
inline constexpr std::size_t kSha256HexChars = 64;

// Controller requests.
inline constexpr std::chrono::milliseconds kControllerTimeout = 2s;
inline constexpr std::size_t kControllerAnswerMaxBytes = 2'097'152;
inline constexpr std::size_t kControllerSecretBytes = 32;
// The session identifier of one kernel run: 8 random bytes as 16 hex digits, apart from the secret.
inline constexpr std::size_t kControllerSessionBytes = 8;

// Kernel log files.
inline constexpr std::uint64_t kRuntimeLogCapBytes = 1'048'576;
inline constexpr std::size_t kLogPumpBufferBytes = 8192;
inline constexpr std::string_view kRuntimeLogName = "runtime.log";

// The background service's components and the legacy cleanup tool, in the install's resources.
inline constexpr std::string_view kServiceComponentsDirName = "windows-tun";
inline constexpr std::string_view kLegacyCleanupToolName = "stale-service-sweep.exe";
inline constexpr std::string_view kLegacyCleanupArgument = "--cleanup";
// The legacy per-tenant TUN service is this prefix and the build's tenant id.
inline constexpr std::string_view kLegacyServicePrefix = "CorvaneTun-";

}  // namespace engine
