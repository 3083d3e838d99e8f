#include "engine/legacy_cleanup.h"

#include <nlohmann/json.hpp>

#include "base/fs.h"
#include "base/tenant.h"
#include "engine/connection_log.h"
#include "engine/constants.h"
#include "engine/kernel_files.h"

namespace engine {
namespace {

// A system program that could not be run (declined elevation included): the system's words go to
// the user's logs, the page gets the cleanup's own text.
base::Status cleanup_failed(std::string_view detail) {
  connection_log().push_error(detail);
  return base::fail(std::string(kLegacyCleanupFailed));
}

}  // namespace

base::Result<VerifiedComponent> verify_service_component(const platform::Paths& paths, std::string_view name,
                                                         std::string_view manifest) {
  if (manifest.empty()) manifest = service_component_manifest_text();
  auto resources = TRY(paths.resources_dir());
  VerifiedComponent component;
  component.path = resources / kServiceComponentsDirName / name;
  if (!base::path_facts(component.path, /*follow_links=*/false)) return base::fail(std::string(kServiceComponentMissing));

  auto records = nlohmann::json::parse(manifest, nullptr, /*allow_exceptions=*/false);
  if (records.is_discarded() || !records.is_object()) return base::fail(std::string(kServiceComponentRecordMissing));
  auto record = records.find(std::string(name));
  if (record == records.end() || !record->is_string()) return base::fail(std::string(kServiceComponentRecordMissing));

  auto file = TRY(open_checked_file(component.path, record->get<std::string>()));
  component.file = std::make_shared<const base::UniqueFd>(std::move(file));
  return component;
}

std::string legacy_service_name() { return base::tenant_name(kLegacyServicePrefix); }

base::Result<bool> legacy_service_present(platform::SystemPrograms& programs) {
  platform::ProgramRun run;
  run.args = {"query", legacy_service_name()};
  auto result = TRY(programs.run("sc.exe", run));
  return result.exit_code == 0u;
}

base::Status run_legacy_cleanup(const platform::Paths& paths, platform::Elevation& elevation,
                                std::string_view manifest) {
  auto tool = TRY(verify_service_component(paths, kLegacyCleanupToolName, manifest));
  auto code = elevation.run_elevated_file(*tool.file, tool.path.string(), {std::string(kLegacyCleanupArgument)});
  if (!code) return cleanup_failed(code.error().text());
  if (*code != 0) return base::fail(std::string(kLegacyCleanupFailed));
  return {};
}

base::Status remove_legacy_service(const platform::Paths& paths, platform::SystemPrograms& programs,
                                   platform::Elevation& elevation, std::string_view manifest) {
  auto present = legacy_service_present(programs);
  if (!present) return cleanup_failed(present.error().text);
  if (!*present) return {};
  return run_legacy_cleanup(paths, elevation, manifest);
}

}  // namespace engine
