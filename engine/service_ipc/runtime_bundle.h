#pragma once
// The runtime configuration as the background service receives it: the configuration text with
// every provider path rewritten relative to the service's runtime directory, the local files the
// service copies there, the remote providers it fetches there, and the kernel executable.
//
// The service runs with more rights than the user, so nothing outside the configuration's own
// directory reaches it: a provider or geodata file that resolves (through a link) to a place
// outside that directory refuses the bundle, and only absolute http and https addresses are
// handed over as remote providers.
#include <filesystem>
#include <ostream>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include <yaml-cpp/yaml.h>

#include "base/result.h"
#include "engine/service_ipc/records.h"

namespace engine::service_ipc {

inline constexpr std::string_view kGeodataFiles[] = {"Country.mmdb", "ASN.mmdb",     "geoip.dat",
                                                    "geosite.dat",  "geoip.metadb", "GeoSite.dat"};

// The working state of one staging run.
struct StagingState {
  std::filesystem::path root;  // canonical directory of the configuration
  std::set<std::string> claimed;
  std::vector<RuntimeAsset> assets;
  struct Remote {
    std::string destination;
    std::string url;
    std::string key;
    std::string section;
  };
  std::vector<Remote> remotes;
};

// Blocking. `warnings` receives the notes about providers left to the kernel (standard error in
// the program).
base::Result<RuntimeBundle> stage_runtime_bundle(const std::filesystem::path& config_path,
                                                 const std::filesystem::path& core_path, std::ostream& warnings);

base::Status stage_provider_section(YAML::Node& document, std::string_view section, StagingState& state,
                                    std::ostream& warnings);

base::Result<std::string> relative_runtime_destination(const std::filesystem::path& root,
                                                       const std::filesystem::path& path);
base::Result<std::string> normalise_runtime_destination(std::string_view relative);

}  // namespace engine::service_ipc
