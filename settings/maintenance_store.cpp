/*
 * Loads, changes and saves the maintenance preferences and the provider document under the data
 * directory. `begin()` takes the store's mutex and moves it into a session, whose methods then run
 * without locking again; the lock is released when the session is destroyed. `update` and
 * `proxy_list` keep one session across all their steps, so they work on a single state. The mutex
 * is not recursive: code holding a session must not call the store's `load`, `update`,
 * `proxy_list` or `upstream_proxy`.
 */
#include "settings/maintenance_store.h"

#include "storage/atomic_file.h"
#include "storage/private_store.h"
#include "settings/constants.h"

namespace settings {

// `paths` is held by reference and has to outlive the store.
MaintenanceStore::MaintenanceStore(const platform::Paths& paths, std::function<base::Result<bool>()> autostart_enabled)
    : paths_(paths), autostart_enabled_(std::move(autostart_enabled)) {}

base::Result<std::filesystem::path> MaintenanceStore::preferences_path() const {
  auto dir = TRY(paths_.data_dir());
  TRY_STATUS(storage::create_private_dirs(dir));
  return dir / std::string(kPreferencesFileName);
}

base::Result<std::filesystem::path> MaintenanceStore::provider_path() const {
  // Going through `preferences_path` also creates the directory, so a provider write can come
  // first.
  const std::filesystem::path tools = TRY(preferences_path());
  return tools.parent_path() / std::string(kProviderProxyFileName);
}

base::Result<Preferences> PreferencesSession::load() {
  const std::filesystem::path path = TRY(store_.preferences_path());
  Preferences prefs;
  auto text = storage::read_private_cache(path);
  // A missing file leaves the defaults; other read or parse failures stop here, so `update` cannot
  // save defaults over existing preferences.
  if (text) {
    auto parsed = parse_preferences(*text);
    if (!parsed) return base::fail(std::string(kPreferencesFormatText));
    prefs = std::move(*parsed);
  } else if (!storage::is_missing(text.error())) {
    return base::fail(std::string(kPreferencesUnreadableText));
  }
  // Migrates in memory; the result reaches disk with the next save.
  migrate_preferences(prefs);
  // Replaces whatever the file held, and its failure fails the load.
  prefs.autostart = TRY(store_.autostart_enabled_());
  return prefs;
}

base::Status PreferencesSession::save(const Preferences& prefs) {
  const std::filesystem::path path = TRY(store_.preferences_path());
  if (!storage::write_private_cache(path, write_preferences(prefs))) return base::fail(std::string(kPreferencesSaveText));
  return {};
}

base::Result<ProviderProxy> PreferencesSession::read_provider() {
  const std::filesystem::path path = TRY(store_.provider_path());
  auto text = storage::read_private_cache(path);
  if (!text) return base::fail(std::string(kProviderMissingText));
  auto doc = parse_provider_proxy_text(*text);
  if (!doc) return base::fail(std::string(kProviderInvalidText));
  return doc;
}

base::Status PreferencesSession::write_provider(const ProviderProxy& doc) {
  const std::filesystem::path path = TRY(store_.provider_path());
  if (!storage::write_private_cache(path, write_provider_proxy(doc))) return base::fail(std::string(kSyncSaveFailedText));
  return {};
}

base::Result<Preferences> MaintenanceStore::update(const std::function<base::Status(Preferences&)>& change) {
  PreferencesSession session = begin();
  Preferences prefs = TRY(session.load());
  // Runs with the lock held, so `change` must not call back into the store.
  TRY_STATUS(change(prefs));
  TRY_STATUS(session.save(prefs));
  return prefs;
}

base::Result<std::vector<ProxyEntry>> MaintenanceStore::proxy_list() {
  PreferencesSession session = begin();
  const Preferences prefs = TRY(session.load());
  auto provider = session.read_provider();
  return combined_proxy_list(prefs, provider ? std::optional<ProviderProxy>(std::move(*provider)) : std::nullopt);
}

base::Result<std::optional<UpstreamProxy>> MaintenanceStore::upstream_proxy() {
  const Preferences prefs = TRY(load());
  return upstream_proxy_of(prefs);
}

base::Result<op::UpstreamProxyPreference> PreferencesUpstreamProxy::load() const {
  const std::optional<UpstreamProxy> proxy = TRY(store_.upstream_proxy());
  if (!proxy) return op::UpstreamProxyPreference{};
  return op::UpstreamProxyPreference{true, proxy->url, proxy->username, proxy->password};
}

}  // namespace settings
