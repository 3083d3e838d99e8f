#pragma once
// Limits, ports, intervals and file names of the system proxy and the network environment.
#include <chrono>
#include <cstddef>
#include <cstdint>

namespace network {

using namespace std::chrono_literals;

// The kernel's local mixed port that the client's proxy settings name.
inline constexpr const char* kLocalProxyHost = "127.0.0.1";
inline constexpr std::uint16_t kLocalProxyPort = 18888;
// How long a connection to the local proxy port may take before the port counts as not ready.
inline constexpr auto kProxyPortReadyTimeout = 1s;

// The only proxy service this client manages.
inline constexpr const char* kCurrentUserService = "current-user";

// The recovery record in the data directory, and the extension of its temporary sibling.
inline constexpr const char* kRecoveryJournalFileName = "windows-proxy-recovery.json";
inline constexpr const char* kRecoveryJournalTempExtension = ".pending";
// A record is a few hundred bytes; anything this large is not one of ours.
inline constexpr std::size_t kRecoveryJournalReadLimitBytes = 1024 * 1024;

// The proxy guard's rhythm.
inline constexpr auto kGuardTick = 2s;
inline constexpr auto kGuardFullCheckInterval = 30s;
// A changed route list must be seen again this much later before it counts.
inline constexpr auto kGuardRouteConfirmDelay = 1s;
// Back-off after the first, second, third and every later failed full check.
inline constexpr std::chrono::seconds kGuardBackoff[] = {5s, 15s, 30s, 60s};

// The default-route reader's bounds.
inline constexpr auto kRouteReadTimeLimit = 2s;
inline constexpr std::size_t kRouteOutputCapBytes = 131072;
inline constexpr const char* kRouteProgram = "netstat.exe";

// Events to the front end.
inline constexpr const char* kEventRecoveryError = "network-recovery-error";
inline constexpr const char* kEventProxyReleased = "system-proxy-released";

}  // namespace network

namespace network {
// The answer of a command or check whose blocking job ended abnormally or was dropped.
inline constexpr const char* kBlockingJobFailedText = "task failed: the blocking job did not complete";
}  // namespace network

namespace network {
// The public IPv6 address-echo services (a plain GET answers the caller's address as text), asked
// in this order by both IPv6 probes.
inline constexpr const char* kIpv6EchoUrls[] = {"https://api6.ipify.org", "https://v6.ident.me"};
// Any routable public IPv4 address: connecting a UDP socket to it (nothing is sent) picks the
// interface that routes to the internet.
inline constexpr const char* kRouteProbeAddress = "223.5.5.5";
inline constexpr std::uint16_t kRouteProbePort = 53;

// The direct IPv6 probe's bounds.
inline constexpr auto kIpv6ProbeConnectTimeout = 3s;
inline constexpr auto kIpv6ProbeRequestTimeout = 5s;
inline constexpr std::size_t kIpv6EchoReadLimitBytes = 256;
// The line's IPv6 probe: the delay test through the running kernel.
inline constexpr auto kIpv6DelayRequestTimeout = 8s;
inline constexpr const char* kIpv6DelayTestTimeoutMs = "6000";
}  // namespace network
