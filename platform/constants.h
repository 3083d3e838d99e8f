#pragma once
// Limits and fixed names of the platform layer.
#include <chrono>
#include <cstddef>
#include <string>

#include "base/tenant.h"

namespace platform {

using namespace std::chrono_literals;

// The application identifier the data and cache directories are named after.
using base::app_identifier;

// Environment settings that move the application's roots (tests and the local run use their own).
inline constexpr const char* kEnvDataDir = "CORVANE_DATA_DIR";
inline constexpr const char* kEnvCacheDir = "CORVANE_CACHE_DIR";
inline constexpr const char* kEnvResourcesDir = "CORVANE_RESOURCES_DIR";
inline constexpr const char* kEnvTempDir = "CORVANE_TEMP_DIR";
// Where the stand-ins for machine state (registry values, the service table) are kept.
inline constexpr const char* kEnvPlatformDir = "CORVANE_PLATFORM_DIR";
// Where pipe sockets and named objects live.
inline constexpr const char* kEnvRuntimeDir = "CORVANE_RUNTIME_DIR";
// "declined" makes every elevated start fail as if the user said no.
inline constexpr const char* kEnvElevation = "CORVANE_ELEVATION";

// A system program that has not ended by then is killed.
inline constexpr auto kSystemProgramTimeLimit = 30s;
// Elevated starts and installers wait for the user; bounded all the same.
inline constexpr auto kElevatedProgramTimeLimit = 15min;
inline constexpr std::size_t kSystemProgramOutputCapBytes = 1024 * 1024;
// The largest registry or service table file we accept.
inline constexpr std::size_t kStateFileLimitBytes = 4 * 1024 * 1024;
// The largest registry value read or written in the Windows registry; the client's are a few
// hundred bytes, the registry itself sets no bound.
inline constexpr std::size_t kRegistryValueLimitBytes = 1024 * 1024;

}  // namespace platform
