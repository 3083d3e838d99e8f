#pragma once
// What the service stand-in, its installer and its uninstaller share: where the installed
// service keeps its files, the fault file, and stopping a running service.
#include <filesystem>
#include <string>

#include <nlohmann/json.hpp>

#include "base/result.h"
#include "platform/paths.h"
#include "platform/service_manager.h"

namespace pelk_service {

inline constexpr const char* kControlEnv = "PELK_SERVICE_STANDIN_CONTROL";
inline constexpr const char* kDisplayName = "Pelk Service";

// `<platform state>/pelk-service`: the installed service binary (bin/), the cores (cores/), the
// installation record, the hosted kernel's work directory (runtime/) and the service's log.
base::Result<std::filesystem::path> install_root(const platform::Paths& paths);
std::unique_ptr<platform::ServiceManager> service_manager(const platform::Paths& paths);

// The fault file named by PELK_SERVICE_STANDIN_CONTROL, read afresh on every call; an object
// (empty when unset, missing or unreadable).
nlohmann::json control();

// Appends {"program", "args"} as one JSON line to the fault file's `command_log` when it names one,
// so a test sees the command line the client started the installer or uninstaller with.
void log_command(const char* program, int argc, char** argv);

// Asks a registered, running service to end (SIGTERM, then SIGKILL after `grace`) and waits until
// its process is gone.
base::Status stop_running_service(platform::ServiceManager& services, std::chrono::milliseconds grace);

}  // namespace pelk_service
