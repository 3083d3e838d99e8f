#pragma once
// Test set-up for the background service pieces of the program: the service components shipped
// beside the kernel, and the service stand-ins and system programs pointed at the test's own
// service table and pipes.
#include <stdlib.h>

#include <filesystem>

#include "platform/fakes/paths_fake.h"

namespace program::testing {

inline void ship_service_components(const platform::FakePaths& paths) {
  auto dir = paths.root() / "resources" / "windows-tun";
  std::filesystem::create_directories(dir);
  for (const auto& entry : std::filesystem::directory_iterator(CORVANE_COMPONENT_DIR))
    std::filesystem::copy_file(entry.path(), dir / entry.path().filename(),
                               std::filesystem::copy_options::overwrite_existing);
  ::setenv("CORVANE_PLATFORM_DIR", paths.platform_state_dir()->c_str(), 1);
  ::setenv("CORVANE_RUNTIME_DIR", paths.runtime_dir()->c_str(), 1);
}

}  // namespace program::testing
