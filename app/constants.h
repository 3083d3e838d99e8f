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
inline constexpr const char* kTrayActionEvent = "corvane-tray-action";
// Sent before a stop the user asked for outside the page (the tray's stop, quitting), so the page
// tells the kernel's end that follows from one that nobody asked for.
inline constexpr const char* kUserStopEvent = "connection-user-stop";

// The tray: its icon's id, the name shown when the build carries no product name, the quit
// item's accelerator and the icon's size (square, RGBA).
inline constexpr const char* kTrayIconId = "corvane-tray";
inline constexpr const char* kFallbackAppName = "客户端";
inline constexpr const char* kQuitAccelerator = "CmdOrCtrl+Q";
inline constexpr int kTrayIconSidePixels = 32;
inline constexpr std::size_t kTrayIconValues = 32 * 32 * 4;

// The display name the front end may give the tray and the main window.
inline constexpr std::size_t kAppNameMaxChars = 40;

// The status monitor's pause between two passes.
inline constexpr auto kStatusMonitorInterval = 1s;

// Limits of a desktop notification, checked before the shell sees it.
inline constexpr std::size_t kNotificationTitleMaxChars = 120;
inline constexpr std::size_t kNotificationBodyMaxChars = 4096;
inline constexpr std::size_t kNotificationPushMaxBytes = 32768;

// Opening the system's notification settings holds the UI thread until the opener ends.
inline constexpr auto kOpenSettingsTimeLimit = 10s;

// What desktop_status reports of this build.
inline constexpr const char* kClientVersion = "3.0.3";
inline constexpr const char* kClientPlatform = "windows";
inline constexpr const char* kClientArchitecture = "x86_64";
inline constexpr const char* kKernelId = "pelk";

// Single instance: how long a second instance waits for the first to answer.
inline constexpr auto kHandoverTimeout = 3s;
inline constexpr auto kHandoverRetryInterval = 50ms;
inline constexpr std::string_view kHandoverRequest = "show\n";
inline constexpr std::string_view kHandoverAck = "ok\n";

}  // namespace app
