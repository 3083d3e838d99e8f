// Windows: the system's own stores, programs and pipes; nothing lives under the paths' roots.
#include "platform/system.h"

namespace platform {

std::unique_ptr<Paths> System::paths(EnvLookup env, std::string identifier) {
  return make_windows_paths(std::move(env), std::move(identifier));
}

std::unique_ptr<FileSecurity> System::file_security() const { return make_windows_file_security(); }
std::unique_ptr<Locks> System::locks() const { return make_windows_locks(); }
std::unique_ptr<ChildProcesses> System::child_processes() const { return make_windows_child_processes(); }
std::unique_ptr<ResidentMemory> System::resident_memory() const { return make_windows_resident_memory(); }
std::unique_ptr<NetworkInventory> System::network_inventory() const { return make_windows_network_inventory(); }
std::unique_ptr<NamedPipes> System::named_pipes() const { return make_windows_named_pipes(); }
std::unique_ptr<Elevation> System::elevation() const { return make_windows_elevation(); }
std::unique_ptr<LinkLauncher> System::link_launcher() const { return make_windows_link_launcher(); }

base::Result<std::unique_ptr<RegistryStore>> System::registry() const { return make_windows_registry(); }

base::Result<std::unique_ptr<ServiceManager>> System::service_manager() const {
  return make_windows_service_manager();
}

base::Result<std::unique_ptr<SystemPrograms>> System::system_programs() const {
  return make_windows_system_programs();
}

base::Result<std::unique_ptr<InstallerLaunch>> System::installer_launch() const {
  return make_windows_installer_launch();
}

}  // namespace platform
