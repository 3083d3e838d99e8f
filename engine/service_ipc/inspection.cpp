#include "engine/service_ipc/inspection.h"

#include "base/process.h"
#include "base/text.h"
#include "platform/constants.h"

namespace engine {

std::string_view service_state_name(ServiceState state) {
  switch (state) {
    case ServiceState::kChecking: return "checking";
    case ServiceState::kNotInstalled: return "notInstalled";
    case ServiceState::kNeedsUpdate: return "needsUpdate";
    case ServiceState::kReady: return "ready";
    case ServiceState::kUnavailable: return "unavailable";
  }
  return "unavailable";
}

}  // namespace engine

namespace engine::service_ipc {

bool protocol_compatible(const ProtocolInfo& info) {
  return info.protocol.epoch == kProtocolEpoch && info.protocol.revision >= kProtocolRevision &&
         info.min_client_revision <= kProtocolRevision;
}

bool installation_satisfies(const InstallationStatus& status, const std::vector<CoreRecord>& requested) {
  if (status.protocol.build_version != kRequiredBuildVersion || !protocol_compatible(status.protocol)) return false;
  if (requested.empty() || status.cores.empty()) return false;
  for (const auto& core : requested) {
    bool ready = false;
    for (const auto& entry : status.cores)
      if (entry.name == core.name && entry.availability.state == CoreAvailability::State::kReady) ready = true;
    if (!ready) return false;
  }
  return true;
}

ServiceState inspect_service_installation(const ServiceLink& link, platform::SystemPrograms& programs,
                                          const CoreRecord& core) {
  auto protocol = link.query_protocol();
  if (protocol) {
    if (!protocol->data || !protocol_compatible(*protocol->data)) return ServiceState::kNeedsUpdate;
    auto installation = link.query_installation({core});
    if (!installation || installation->code != 0 || !installation->data) return ServiceState::kUnavailable;
    return installation_satisfies(*installation->data, {core}) ? ServiceState::kReady : ServiceState::kNeedsUpdate;
  }
  // The pipe cannot be used: only the service tool tells an absent service from a silent one.
  platform::ProgramRun run;
  run.args = {"query", service_name()};
  auto queried = programs.run("sc.exe", run);
  if (queried && queried->exit_code && *queried->exit_code == kScServiceMissing) return ServiceState::kNotInstalled;
  return ServiceState::kUnavailable;
}

std::vector<std::string> installer_arguments(const InstallerOptions& options) {
  std::vector<std::string> args{"--prepare-install"};
  if (options.core_only) args.emplace_back("--core-only");
  if (options.group_id) {
    args.emplace_back("--gid");
    args.push_back(std::to_string(*options.group_id));
  }
  args.emplace_back("--prompt");
  args.push_back(options.prompt);
  for (const auto& core : options.cores) {
    args.emplace_back("--core");
    args.push_back(core.name);
    args.push_back(core.path.string());
  }
  return args;
}

std::string InstallerFailure::text() const {
  if (std::holds_alternative<InstallationVerificationError>(cause)) return std::string(kInstallationUnsatisfied);
  return std::get<std::string>(cause);
}

InstallerFailure read_installer_failure(std::string_view out, std::string_view err) {
  std::size_t start = 0;
  while (start < out.size()) {
    auto end = out.find('\n', start);
    std::string_view line = out.substr(start, end == std::string_view::npos ? std::string_view::npos : end - start);
    if (line.starts_with(kInstallerFailureMarker)) {
      // A marker line that does not parse is passed over; a later one may.
      if (auto record = decode_verification_error(line.substr(kInstallerFailureMarker.size())))
        return InstallerFailure{std::move(*record)};
    }
    if (end == std::string_view::npos) break;
    start = end + 1;
  }
  return InstallerFailure{std::string(kInstallationFailedPrefix) + base::text::lossy_utf8(out) + " " + base::text::lossy_utf8(err)};
}

namespace {

std::expected<void, InstallerFailure> launch_installer(const std::filesystem::path& installer,
                                                       const base::UniqueFd* checked_file,
                                                       const InstallerOptions& options) {
  base::ProcessOptions process;
  process.executable = installer.string();
  if (checked_file != nullptr) process.executable_fd = checked_file->get();
  process.args = installer_arguments(options);
  process.time_limit = std::chrono::duration_cast<std::chrono::milliseconds>(platform::kElevatedProgramTimeLimit);
  auto run = base::run_process(process);
  if (!run) return std::unexpected(InstallerFailure{std::string(kInstallerLaunchFailed)});
  if (run->success()) return {};
  return std::unexpected(read_installer_failure(run->out, run->err));
}

}  // namespace

std::expected<void, InstallerFailure> launch_service_installer(const std::filesystem::path& installer,
                                                               const InstallerOptions& options) {
  return launch_installer(installer, nullptr, options);
}

std::expected<void, InstallerFailure> launch_service_installer(const std::filesystem::path& installer,
                                                               const base::UniqueFd& checked_file,
                                                               const InstallerOptions& options) {
  return launch_installer(installer, &checked_file, options);
}

}  // namespace engine::service_ipc
