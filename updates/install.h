#pragma once
// The end of the update flow: installing a verified package after the network was taken down in
// order, and opening the download page of a release the client does not install itself.
#include <optional>
#include <string>

#include "base/result.h"
#include "base/runtime.h"
#include "engine/engine_stop.h"
#include "engine/lifecycle.h"
#include "engine/state_objects.h"
#include "platform/paths.h"
#include "platform/system_programs.h"
#include "updates/check.h"
#include "updates/installer.h"
#include "updates/package.h"
#include "updates/state.h"

namespace updates {

struct InstallDeps {
  base::Runtime& runtime;
  Updates& state;
  const ReleaseCheck& check;
  const platform::Paths& paths;
  const PackageTrust& trust;
  engine::ConnectionGate& gate;
  engine::EngineStopEnv& stop;  // cancels latency tests, releases the system proxy, stops the kernel
  engine::Lifecycle& lifecycle;
  const InstallerEnv& installer;
};

// Never answers on success: the installer starts and the process ends. Otherwise one error text;
// a failure before the engine stop leaves the connection as it was.
base::Task<base::Status> update_install(const InstallDeps& deps, std::optional<std::string> version);

// Opens the download page of an unsigned release through rundll32.exe; not waited for.
base::Status update_open_download(Updates& state, const std::string& version, platform::SystemPrograms& programs);

}  // namespace updates
