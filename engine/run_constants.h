#pragma once
// Names, ports and time limits of running the local kernel: network ownership, port checks,
// readiness, line selection and the engine stop.
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <string_view>

namespace engine {

using namespace std::chrono_literals;

// Another program announces a TUN kernel by this mutex; the client only probes it.
inline constexpr std::string_view kTunOwnerMutexName = "Global\\Corvane-TUN-owner";
// Locked exclusively while the client's kernel owns the network; in the user's temporary directory.
inline constexpr std::string_view kNetworkOwnerLockName = "corvane-network-owner.lock";

// The client's own listen ports; it never picks others.
inline constexpr std::uint16_t kMixedPort = 18888;
inline constexpr std::uint16_t kLanPort = 18889;

// A port bound by a socket still closing on 127.0.0.1 is told apart by a connect this short.
inline constexpr std::chrono::milliseconds kPortConnectProbeTimeout = 200ms;
// Waiting for an old kernel's ports: busy ports are retried while no more whole seconds than this
// have passed, at this pace.
inline constexpr std::chrono::seconds kPortReleaseWaitWholeSeconds = 9s;
inline constexpr std::chrono::milliseconds kPortReleasePollInterval = 50ms;

// Readiness of a fresh kernel's controller and of its TUN section.
inline constexpr std::chrono::milliseconds kControllerReadyLimit = 5s;
inline constexpr std::chrono::milliseconds kReadinessPollInterval = 100ms;
// A refused request to a controller not yet listening costs well under a millisecond, while every
// pause is time the user waits for a kernel that may already be ready: the controller is asked
// again soon.
inline constexpr std::chrono::milliseconds kControllerReadyPollInterval = 1ms;
inline constexpr std::chrono::milliseconds kTunReadyLimit = 15s;
inline constexpr std::chrono::milliseconds kTunPatchTimeout = 15s;

// Selecting a group member.
inline constexpr std::chrono::milliseconds kSelectTimeout = 2s;
inline constexpr std::string_view kClientGroup = "CORVANE";
inline constexpr std::string_view kGlobalGroup = "GLOBAL";
inline constexpr std::string_view kFallbackGroup = "selected";

// Handing a running kernel a new line in place.
inline constexpr std::chrono::milliseconds kHotSwitchUploadTimeout = 10s;

// Closing the replaced line's connections after a switch.
inline constexpr std::size_t kRetiredConnectionsMax = 4096;
inline constexpr std::size_t kRetiredCloseBatch = 16;
inline constexpr std::chrono::milliseconds kRetiredCloseBudget = 8s;
inline constexpr std::size_t kRetiredConnectionIdMaxBytes = 128;

// Connection statistics for the front end.
inline constexpr std::size_t kStatsConnectionsMax = 200;
inline constexpr std::size_t kCloseConnectionIdMaxChars = 100;
inline constexpr double kStatsMinElapsedSeconds = 0.001;

}  // namespace engine
