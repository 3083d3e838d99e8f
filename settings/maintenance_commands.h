#pragma once
// The bodies of the ten synchronous maintenance commands: start at login, the upstream proxy's
// state and switch, the user's own proxies and the choice of an operator-supplied one. Each loads
// the preferences, changes them where it says so, saves them whole under the store's lock and
// answers the preferences as the front end sees them (never a password).
#include <functional>
#include <optional>
#include <string>

#include <nlohmann/json.hpp>

#include "base/clock.h"
#include "base/result.h"
#include "settings/maintenance_store.h"

namespace settings {

// The desktop shell's start-at-login switch.
struct AutostartSwitch {
  std::function<base::Status(bool enabled)> set;
};

using View = nlohmann::ordered_json;

// What `maintenance_proxy_entries` shows of an entry. `displayAddress` of an operator entry is
// its masked host.
View proxy_entry_view(const ProxyEntry& entry, const Preferences& prefs);
// "***" when the URL does not parse; otherwise the host masked (first and last octet of an IPv4
// address, first and last group of an IPv6 one, the ends of a name).
std::string masked_proxy_host(std::string_view url);

class MaintenanceCommands {
 public:
  // `clock` gives the wall-clock time of new custom proxy ids.
  MaintenanceCommands(MaintenanceStore& store, AutostartSwitch autostart, base::Clock& clock)
      : store_(store), autostart_(std::move(autostart)), clock_(clock) {}

  base::Result<View> status();
  base::Result<View> set(const std::string& key, bool enabled);
  base::Result<View> proxy_state();
  base::Result<View> proxy_toggle(bool enabled);
  base::Result<View> proxy_save(bool enabled, const std::string& url, const std::string& username,
                                const std::string& password);
  base::Result<View> proxy_entries();
  base::Result<View> proxy_entry_save(const std::optional<std::string>& id, const std::string& name,
                                      const std::string& url, const std::string& username,
                                      const std::string& password);
  base::Result<View> proxy_entry_remove(const std::string& id);
  base::Result<View> proxy_entry_select(const std::string& id);
  base::Result<View> proxy_select(bool enabled);

 private:
  std::string new_proxy_id() const;

  MaintenanceStore& store_;
  AutostartSwitch autostart_;
  base::Clock& clock_;
};

}  // namespace settings
