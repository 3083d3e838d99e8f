#pragma once
// Where the maintenance preferences and the operator-supplied proxy document live, and the one
// process-wide lock every load, change and save of them goes through.
//
// Each operation loads from disk; a change is a complete load, change and save. The commands run
// on the UI thread and the operator-proxy synchronisation on the blocking pool; without one lock
// around the whole sequence a synchronisation that loaded before a user's save would write its
// older copy back over the proxy the user had just added.
#include <filesystem>
#include <functional>
#include <mutex>
#include <optional>

#include "base/result.h"
#include "operator/account_client.h"
#include "platform/paths.h"
#include "settings/maintenance_prefs.h"
#include "settings/provider_proxy.h"

namespace settings {

class MaintenanceStore;

// The lock held: the store's files may be read and written through it, and nothing else in the
// process touches them meanwhile.
class PreferencesSession {
 public:
  // The preferences as loading defines them: defaults when nothing is stored, the legacy proxy
  // migrated, `builtinProxy` off without an address, `autostart` from the start-at-login state.
  base::Result<Preferences> load();
  base::Status save(const Preferences& prefs);
  // The stored operator document: "尚未获取机场代理配置" when it is missing or cannot be read,
  // "机场代理配置无效" when it does not parse, a path error as its own text.
  base::Result<ProviderProxy> read_provider();
  // "代理策略无效" / "无法保存代理策略" / a path error.
  base::Status write_provider(const ProviderProxy& doc);

 private:
  friend class MaintenanceStore;
  PreferencesSession(MaintenanceStore& store, std::unique_lock<std::mutex> lock)
      : store_(store), lock_(std::move(lock)) {}
  MaintenanceStore& store_;
  std::unique_lock<std::mutex> lock_;
};

class MaintenanceStore {
 public:
  // `autostart_enabled` reads the desktop shell's start-at-login state (its error text is passed on).
  MaintenanceStore(const platform::Paths& paths, std::function<base::Result<bool>()> autostart_enabled);

  // `<data dir>/tools.json` (the directory created when missing) and the document beside it.
  base::Result<std::filesystem::path> preferences_path() const;
  base::Result<std::filesystem::path> provider_path() const;

  // Waits for the lock.
  PreferencesSession begin() { return PreferencesSession(*this, std::unique_lock(mutex_)); }
  base::Result<Preferences> load() { return begin().load(); }

  // Load, change and save as one step; nothing is saved when `change` fails. Answers what was saved.
  base::Result<Preferences> update(const std::function<base::Status(Preferences&)>& change);

  // The combined list; an unreadable operator document adds nothing.
  base::Result<std::vector<ProxyEntry>> proxy_list();

  // The upstream proxy in effect for the operator client and the update download, or the load
  // error text (each caller decides whether to go on without a proxy).
  base::Result<std::optional<UpstreamProxy>> upstream_proxy();

  // The desktop shell's start-at-login state.
  base::Result<bool> autostart_enabled() const { return autostart_enabled_(); }

  const platform::Paths& paths() const { return paths_; }

 private:
  friend class PreferencesSession;
  const platform::Paths& paths_;
  std::function<base::Result<bool>()> autostart_enabled_;
  std::mutex mutex_;
};

// The preferences as the operator client reads them.
class PreferencesUpstreamProxy final : public op::UpstreamProxySource {
 public:
  explicit PreferencesUpstreamProxy(MaintenanceStore& store) : store_(store) {}
  base::Result<op::UpstreamProxyPreference> load() const override;

 private:
  MaintenanceStore& store_;
};

}  // namespace settings
