#pragma once
// The operating system's own implementations of the platform's interfaces, from one place. The
// program, the test bridge and the probes ask this factory and never name an implementation; the
// build chooses the system by the source it compiles (`system_linux.cpp`, or `system_windows.cpp`
// in the Windows variant). Tests that need a particular implementation or a fake name it.
#include <memory>
#include <string>

#include "base/result.h"
#include "platform/child_processes.h"
#include "platform/elevation.h"
#include "platform/file_security.h"
#include "platform/installer_launch.h"
#include "platform/locks.h"
#include "platform/named_pipe.h"
#include "platform/network_inventory.h"
#include "platform/paths.h"
#include "platform/registry.h"
#include "platform/resident_memory.h"
#include "platform/service_manager.h"
#include "platform/system_programs.h"

namespace platform {

class System {
 public:
  // Where the user's data, cache, temporary files and machine state live, for the product
  // `identifier` names; `env` reads the CORVANE_* settings that move each root.
  static std::unique_ptr<Paths> paths(EnvLookup env = process_env(), std::string identifier = {});

  // The implementations below keep what they keep under the roots of `paths` where the system
  // has no store of its own (Linux: the platform state and runtime roots). `paths` outlives this
  // object and everything it hands out.
  explicit System(const Paths& paths) : paths_(paths) {}

  std::unique_ptr<FileSecurity> file_security() const;
  std::unique_ptr<Locks> locks() const;
  // Children tied to the client's life.
  std::unique_ptr<ChildProcesses> child_processes() const;
  std::unique_ptr<ResidentMemory> resident_memory() const;
  std::unique_ptr<NetworkInventory> network_inventory() const;
  std::unique_ptr<NamedPipes> named_pipes() const;
  std::unique_ptr<Elevation> elevation() const;
  // Opens https links in the user's browser.
  std::unique_ptr<LinkLauncher> link_launcher() const;
  // These need a folder that may be missing (Linux: the platform state root, the folder of the
  // system programs' stand-ins), whose failure they give back.
  base::Result<std::unique_ptr<RegistryStore>> registry() const;
  base::Result<std::unique_ptr<ServiceManager>> service_manager() const;
  base::Result<std::unique_ptr<SystemPrograms>> system_programs() const;
  base::Result<std::unique_ptr<InstallerLaunch>> installer_launch() const;

 private:
  const Paths& paths_;
};

}  // namespace platform
