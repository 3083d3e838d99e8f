// Linux: the file stores under the platform state root, the system programs' stand-ins, Unix
// sockets for pipes.
#include "platform/system.h"

namespace platform {

std::unique_ptr<Paths> System::paths(EnvLookup env, std::string identifier) {
  return make_linux_paths(std::move(env), std::move(identifier));
}

std::unique_ptr<FileSecurity> System::file_security() const { return std::make_unique<LinuxFileSecurity>(); }
std::unique_ptr<Locks> System::locks() const { return make_linux_locks(paths_); }
std::unique_ptr<ChildProcesses> System::child_processes() const { return make_linux_child_processes(); }
std::unique_ptr<ResidentMemory> System::resident_memory() const { return make_linux_resident_memory(); }
std::unique_ptr<NetworkInventory> System::network_inventory() const { return make_linux_network_inventory(); }
std::unique_ptr<NamedPipes> System::named_pipes() const { return make_unix_named_pipes(paths_); }
std::unique_ptr<Elevation> System::elevation() const { return make_linux_elevation(); }
std::unique_ptr<LinkLauncher> System::link_launcher() const { return make_link_launcher(); }

base::Result<std::unique_ptr<RegistryStore>> System::registry() const {
  return make_file_registry(TRY(paths_.platform_state_dir()) / "registry");
}

base::Result<std::unique_ptr<ServiceManager>> System::service_manager() const {
  return make_file_service_manager(TRY(paths_.platform_state_dir()) / "services.json");
}

base::Result<std::unique_ptr<SystemPrograms>> System::system_programs() const {
  return make_system_programs(TRY(default_system_programs_dir()));
}

base::Result<std::unique_ptr<InstallerLaunch>> System::installer_launch() const {
  return make_installer_launch(TRY(default_system_programs_dir()));
}

}  // namespace platform
