#pragma once
// Whether the background service can host the kernel, asked of the service itself (its protocol
// and its installation) or, when its pipe cannot be used, of the service tool; and the launch of
// the service installer with the client's kernel files.
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "base/fs.h"
#include "base/result.h"
#include "engine/service_ipc/pipe_client.h"
#include "engine/service_ipc/records.h"
#include "platform/system_programs.h"

namespace engine {

// The service's state as the front end sees it.
enum class ServiceState { kChecking, kNotInstalled, kNeedsUpdate, kReady, kUnavailable };
std::string_view service_state_name(ServiceState state);

}  // namespace engine

namespace engine::service_ipc {

// Whether a protocol answer fits this client (epoch, revision, oldest client revision).
bool protocol_compatible(const ProtocolInfo& info);

// True only when the installation is this client's service build and carries every requested
// core ready (names compared exactly; digests are the service's business here).
bool installation_satisfies(const InstallationStatus& status, const std::vector<CoreRecord>& requested);

// Never fails: every failure maps to a state. Blocking.
ServiceState inspect_service_installation(const ServiceLink& link, platform::SystemPrograms& programs,
                                          const CoreRecord& core);

// One file handed to the installer.
struct InstallerCore {
  std::string name;
  std::filesystem::path path;
};

struct InstallerOptions {
  std::vector<InstallerCore> cores;
  bool core_only = false;
  std::optional<std::uint32_t> group_id;
  std::string prompt;
};

// The installer's arguments in their fixed order.
std::vector<std::string> installer_arguments(const InstallerOptions& options);

// The launch's failure: the installer's own verdict when it printed one, else a text.
struct InstallerFailure {
  std::variant<std::string, InstallationVerificationError> cause;
  // "installation finished without satisfying the requested service and cores" for a verdict.
  std::string text() const;
};

// Reads the installer's output after a failed run: the first marker line that parses, or the
// "service installation failed: " text with both streams.
InstallerFailure read_installer_failure(std::string_view out, std::string_view err);

// Runs the installer and waits for it (bounded only by the elevated-program limit); the installer
// itself decides how it gains administrator rights. Blocking.
std::expected<void, InstallerFailure> launch_service_installer(const std::filesystem::path& installer,
                                                               const InstallerOptions& options);
// The same for an installer the caller has opened and checked: what runs is that open file.
std::expected<void, InstallerFailure> launch_service_installer(const std::filesystem::path& installer,
                                                               const base::UniqueFd& checked_file,
                                                               const InstallerOptions& options);

}  // namespace engine::service_ipc
