#pragma once
// Names, limits and fixed texts of the link to the background service.
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "base/tenant.h"

namespace engine::service_ipc {

using namespace std::chrono_literals;

// The service's pipe and the service-manager entry that must own the process behind it: these
// prefixes and the build's tenant id.
inline constexpr std::string_view kServicePipePrefix = "\\\\.\\pipe\\pelk-service-";
inline constexpr std::string_view kServiceNamePrefix = "pelk_service_";
inline std::string service_pipe() { return base::tenant_name(kServicePipePrefix); }
inline std::string service_name() { return base::tenant_name(kServiceNamePrefix); }

// The protocol this client speaks, sent as "epoch.revision".
inline constexpr std::uint16_t kProtocolEpoch = 2;
inline constexpr std::uint16_t kProtocolRevision = 5;
inline constexpr std::string_view kProtocolText = "2.5";
// A ready installation must be exactly this build of the service.
inline constexpr std::string_view kRequiredBuildVersion = "2.7.6";

inline constexpr std::string_view kHeaderMagic = "X-IPC-Magic";
inline constexpr std::string_view kHeaderProtocol = "X-Rezoz-Avudi-Service-Protocol";
inline constexpr std::string_view kHeaderDigest = "X-Service-Digest";

// The sentence the service expects in X-IPC-Magic. It is not a secret: every copy of the client
// carries it, so it only tells the service which protocol family is knocking. The service must
// still check who the caller is, and this client checks the process behind the pipe; the
// sentence is never written to a log.
inline constexpr std::string_view kPeerProofSentence =
    "A client asks the background service over its named pipe; the sentence is public, it proves nothing";
static_assert(kPeerProofSentence.size() == 99);

// Transport settings handed over by this client.
inline constexpr auto kDefaultRequestTimeout = 50ms;
inline constexpr std::uint32_t kMaxRetries = 8;
inline constexpr auto kRetryDelay = 150ms;
inline constexpr std::size_t kMaxPooledConnections = 64;
inline constexpr auto kPoolIdleLimit = 120'000ms;
inline constexpr auto kConnectionObtainLimit = 3000ms;
inline constexpr std::uint32_t kOpenAttempts = 2;
inline constexpr auto kOpenFirstBackoff = 10ms;
// Requests that change or inspect the installation may take long on the service's side.
inline constexpr auto kLongRequestTimeout = 30s;
// The largest answer body read from the service (logs are the longest).
inline constexpr std::size_t kAnswerCapBytes = 8 * 1024 * 1024;

// Installer output.
inline constexpr std::string_view kInstallerFailureMarker = "REZOZ_AVUDI_INSTALLATION_FAILURE_V1=";
static_assert(kInstallerFailureMarker.size() == 36);
inline constexpr std::string_view kInstallerComponent = "pelk-service-install.exe";
inline constexpr std::string_view kServiceComponent = "pelk-service.exe";
inline constexpr std::string_view kUninstallerComponent = "pelk-service-uninstall.exe";
inline constexpr std::string_view kSweepComponent = "stale-service-sweep.exe";
inline constexpr std::string_view kComponentDir = "windows-tun";

// sc.exe's exit code for a service that is not registered.
inline constexpr std::uint32_t kScServiceMissing = 1060;

// Texts.
inline constexpr std::string_view kConnectFailedPrefix = "Failed to connect to IPC server: ";
inline constexpr std::string_view kScmConnectFailed = "failed to connect to the Windows Service Control Manager";
inline constexpr std::string_view kServiceQueryFailed = "failed to query registered service ";
inline constexpr std::string_view kServiceStatusFailed = "failed to query status for service ";
inline constexpr std::string_view kServiceConfigFailed = "failed to query configuration for service ";
inline constexpr std::string_view kServerMismatch =
    "Windows named-pipe server does not match the registered LocalSystem service process";
inline constexpr std::string_view kInstallationUnsatisfied =
    "installation finished without satisfying the requested service and cores";
inline constexpr std::string_view kInstallerLaunchFailed = "failed to launch the service installer";
inline constexpr std::string_view kInstallationFailedPrefix = "service installation failed: ";

}  // namespace engine::service_ipc
