#pragma once
// Build settings and limits of the operator client: origins, identifiers, caps and time-outs.
#include <chrono>
#include <cstddef>
#include <string_view>

namespace op {

using namespace std::chrono_literals;

// ---- build settings (CMake cache variables of the same names) -----------------------------------
#ifndef CORVANE_DEFAULT_API_ORIGIN
#error "CORVANE_DEFAULT_API_ORIGIN is a build setting (top-level CMakeLists.txt)"
#endif
#ifndef CORVANE_ENTRANCE_FILES
#define CORVANE_ENTRANCE_FILES ""
#endif
#ifndef CORVANE_GEOIP_BASE
#define CORVANE_GEOIP_BASE "https://geoip.corvane.example/lists/"
#endif

// First origin tried, fallback of every resolution, and associated data of `session.enc`.
inline constexpr std::string_view kDefaultApiOrigin = CORVANE_DEFAULT_API_ORIGIN;
inline constexpr std::string_view kApplicationId = "app_Wq3Ny8Rk_Lt5v-Pd7MsHc2Ez";
// Entrance-file addresses known without any document, comma-separated.
inline constexpr std::string_view kBuiltinEntranceFiles = CORVANE_ENTRANCE_FILES;
// Base address of the public GEOIP country lists (`<code>.list` under it).
inline constexpr std::string_view kGeoipBase = CORVANE_GEOIP_BASE;

// ---- the HTTP clients ------------------------------------------------------------------------
inline constexpr std::string_view kUserAgent = "Corvane-Desktop/0.1";
inline constexpr std::string_view kPlatformHeader = "x-qentra-platform";
inline constexpr std::string_view kPlatformValue = "windows";
inline constexpr auto kConnectTimeout = 10s;
inline constexpr auto kExchangeTimeout = 25s;
inline constexpr auto kIdleConnectionLifetime = 90s;
inline constexpr std::size_t kIdleConnectionsPerHost = 2;

// ---- entrance documents and gateways ------------------------------------------------------------
inline constexpr auto kEntranceFetchTimeout = 3s;
inline constexpr std::size_t kEntranceBodyCapBytes = 131072;
inline constexpr std::size_t kEntranceMaxListEntries = 12;
inline constexpr auto kRouteRefreshInterval = 60s;
inline constexpr auto kFailedOriginMemory = 60s;
inline constexpr std::string_view kEntranceSuite = "qentra-entrances-v2:AES-256-GCM+Ed25519";
inline constexpr std::string_view kNetworkEntrancesCache = "network-entrances.cache";
inline constexpr std::string_view kEntranceDecryptionCache = "entrance-decryption.cache";
inline constexpr std::string_view kBootstrapPath = "/api/client/network-bootstrap";
inline constexpr std::string_view kHealthPath = "/api/client/network-health";
inline constexpr std::string_view kNetworkKeyPath = "/api/client/network-key";
inline constexpr std::string_view kConfigPath = "/api/client/config";
inline constexpr std::string_view kClientApiPrefix = "/api/client";

// ---- the request pipeline -----------------------------------------------------------------------
inline constexpr std::size_t kAccountBodyCapBytes = 2 * 1024 * 1024;
inline constexpr std::size_t kSubscriptionBodyCapBytes = 12 * 1024 * 1024;
inline constexpr std::size_t kEntranceKeyBodyCapBytes = 65536;
inline constexpr std::size_t kSubscriptionTextMaxBytes = 8 * 1024 * 1024;
inline constexpr std::size_t kErrorMessageMaxBytes = 1000;
inline constexpr auto kInviteTimeout = 45s;
inline constexpr auto kNativeKvrTimeout = 8s;
inline constexpr auto kEntranceKeyTimeout = 5s;
inline constexpr auto kDirectRouteProbeTimeout = 3s;
inline constexpr auto kDirectDescriptorMaxLifetime = 600s;
inline constexpr std::size_t kTokenMinBytes = 20;
inline constexpr std::size_t kTokenMaxBytes = 15999;

// ---- direct requests to the subscription provider ---------------------------------------------
inline constexpr std::size_t kDirectMaxOrigins = 13;
inline constexpr std::string_view kDirectPathPrefix = "/api/v1/";
inline constexpr std::string_view kDirectApiProbePath = "/api/v1/guest/comm/config";
inline constexpr std::string_view kDirectDownloadProbePath = "/";
inline constexpr auto kDirectProbeTimeout = 3s;
inline constexpr std::size_t kDirectProbeBodyCapBytes = 131072;
inline constexpr std::size_t kDirectBodyCapBytes = 8 * 1024 * 1024;
inline constexpr auto kDirectOriginMemory = 60s;
inline constexpr std::string_view kSubscriptionDownloadUserAgent = "clash.meta/1.19.32";

// ---- native lines ----------------------------------------------------------------------------
inline constexpr std::string_view kNativeConnectionCache = "native-connection.json";
inline constexpr std::size_t kNativeConnectionCacheMaxBytes = 1'048'576;
inline constexpr std::size_t kNativeMaxLines = 1000;
inline constexpr std::size_t kNativeNameMaxBytes = 100;
inline constexpr auto kNativeSnapshotFreshness = 60s;
inline constexpr std::string_view kNativeDeviceName = "Corvane desktop";

}  // namespace op
