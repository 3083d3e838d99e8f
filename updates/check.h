#pragma once
// The update check: one release request through the updater component, judged by the client's
// own rules (where the package may come from, a forced release must be signed, the release must
// really be newer), and the answer the update dialog shows.
#include <filesystem>
#include <optional>
#include <string>

#include <nlohmann/json.hpp>

#include "base/result.h"
#include "platform/paths.h"
#include "settings/maintenance_prefs.h"
#include "settings/maintenance_store.h"
#include "updates/package.h"
#include "updates/release.h"
#include "updates/state.h"

namespace updates {

// Where the upstream proxy for the release request comes from.
class PreferencesSource {
 public:
  virtual ~PreferencesSource() = default;
  virtual base::Result<settings::Preferences> load() = 0;
};

class StoredPreferences final : public PreferencesSource {
 public:
  explicit StoredPreferences(settings::MaintenanceStore& store) : store_(store) {}
  base::Result<settings::Preferences> load() override { return store_.load(); }

 private:
  settings::MaintenanceStore& store_;
};

struct ReleaseCheck {
  const UpdaterConfig& config;
  std::string running_version;
  PreferencesSource& preferences;
  std::optional<std::filesystem::path> test_trust_file;  // test builds only
  engine::ConnectionLog* log = nullptr;  // the client's log, for the component's diagnostics
};

// A release newer than the running client, none, or one of the check's Chinese texts. Touches
// nothing in `Updates`.
base::Result<std::optional<Update>> check_release(const ReleaseCheck& check);

// `force_update` of the release document is exactly the JSON value true.
bool force_value(const nlohmann::json& raw);

struct UpdateCheckDeps {
  Updates& state;
  const ReleaseCheck& check;
  const platform::Paths& paths;
  const PackageTrust& trust;
};

// `UpdateInfo` for a newer release, null for none, or an error text; records the release, its
// verified cached package and the force flag in `Updates`.
base::Result<nlohmann::ordered_json> update_check(const UpdateCheckDeps& deps);

}  // namespace updates
