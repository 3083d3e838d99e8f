#include "app/desktop_status.h"

#include <cstdint>

#include "app/constants.h"
#include "base/fs.h"

namespace app {

nlohmann::ordered_json desktop_status(const base::Result<std::filesystem::path>& kernel_executable) {
  bool installed = false;
  std::uint64_t bytes = 0;
  // Links are followed: an installer may place the kernel behind one.
  if (kernel_executable) {
    if (auto facts = base::path_facts(*kernel_executable, /*follow_links=*/true)) {
      installed = facts->regular;
      bytes = facts->bytes;
    }
  }
  nlohmann::ordered_json core = nlohmann::ordered_json::object();
  core["id"] = kKernelId;
  core["name"] = kKernelId;
  core["installed"] = installed;
  core["bytes"] = bytes;

  nlohmann::ordered_json out = nlohmann::ordered_json::object();
  out["version"] = kClientVersion;
  out["platform"] = kClientPlatform;
  out["architecture"] = kClientArchitecture;
  out["cores"] = nlohmann::ordered_json::array({core});
  return out;
}

}  // namespace app
