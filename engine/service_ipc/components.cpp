#include "engine/service_ipc/components.h"

#include "base/json.h"
#include "engine/kernel_files.h"
#include "engine/service_ipc/constants.h"

namespace engine::service_ipc {

base::Result<std::filesystem::path> verify_service_component(const platform::Paths& paths, std::string_view name,
                                                             std::string_view manifest) {
  auto resources = TRY(paths.resources_dir());
  auto path = resources / std::string(kComponentDir) / std::string(name);
  std::error_code ec;
  if (!std::filesystem::exists(std::filesystem::symlink_status(path, ec))) return base::fail(std::string(kComponentMissingText));
  auto doc = base::json::parse(manifest.empty() ? component_manifest_text() : manifest);
  const base::json::Json* digest = doc ? base::json::member(*doc, name) : nullptr;
  if (digest == nullptr || !digest->is_string()) return base::fail(std::string(kComponentRecordMissingText));
  TRY_STATUS(check_kernel_digest(path, digest->get<std::string>()));
  return path;
}

}  // namespace engine::service_ipc
