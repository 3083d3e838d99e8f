#pragma once
// Names, sizes and time limits of the app shell.
#include <array>
#include <chrono>
#include <cstddef>
#include <string_view>
#include <utility>

namespace app {

using namespace std::chrono_literals;

// The thread that produces the application description needs a large stack.
inline constexpr std::size_t kDescriptionThreadStackBytes = 8 * 1024 * 1024;

// Folders of the data directory whose numbered files move into the private file store.
inline constexpr std::array<std::string_view, 2> kPrivateCacheFolders = {"subscriptions", "nodes"};

// Kernel directories under `cores` and the extension of their stored configuration.
inline constexpr std::array<std::pair<std::string_view, std::string_view>, 3> kKernelConfigDirs = {{
    {"pelk", "yaml"},
    {"mihomo", "yaml"},
    {"sing-box", "json"},
}};

// Leftovers of checks and validations that older versions could leave in a kernel directory.
inline constexpr std::array<std::string_view, 8> kStaleKernelFiles = {
    "candidate-config", "check-config",       "node-validation",  "subscription-validation",
    "tun-candidate.json", "advanced-check",   "diagnostic-check", "validation.log",
};

// Events to the front end.
inline constexpr const char* kNetworkRecoveryErrorEvent = "network-recovery-error";

// Single instance: how long a second instance waits for the first to answer.
inline constexpr auto kHandoverTimeout = 3s;
inline constexpr auto kHandoverRetryInterval = 50ms;
inline constexpr std::string_view kHandoverRequest = "show\n";
inline constexpr std::string_view kHandoverAck = "ok\n";

}  // namespace app
