#include "settings/maintenance_commands.h"

#include <algorithm>
#include <chrono>

#include "base/text.h"
#include "base/url.h"
#include "platform/addresses.h"
#include "settings/constants.h"

namespace settings {

namespace {

// The characters of a text (scalar values; an ill-formed byte counts as one).
std::vector<std::string_view> characters(std::string_view s) {
  std::vector<std::string_view> out;
  while (!s.empty()) {
    const std::size_t n = std::max<std::size_t>(1, base::text::decode_one(s).length);
    out.push_back(s.substr(0, n));
    s.remove_prefix(n);
  }
  return out;
}

std::string join(const std::vector<std::string_view>& chars, std::size_t from, std::size_t to) {
  std::string out;
  for (std::size_t i = from; i < to; ++i) out += chars[i];
  return out;
}

std::string proxy_protocol(std::string_view url) {
  if (url.starts_with("socks5")) return "SOCKS5";
  if (url.starts_with("https:")) return "HTTPS";
  return "HTTP";
}

base::Status check_credentials_length(const std::string& username, const std::string& password,
                                      std::string_view text) {
  if (username.size() > kMaxProxyCredentialBytes || password.size() > kMaxProxyCredentialBytes)
    return base::fail(std::string(text));
  return {};
}

void make_active(Preferences& prefs, const ProxyEntry& entry) {
  prefs.proxy_managed = entry.managed;
  if (entry.managed) {
    prefs.selected_provider_id = entry.id;
  } else {
    prefs.selected_proxy_id = entry.id;
  }
  prefs.proxy_url = entry.url;
  prefs.proxy_username = entry.username;
  prefs.proxy_password = entry.password;
}

}  // namespace

std::string masked_proxy_host(std::string_view url_text) {
  auto url = base::Url::parse(url_text);
  if (!url) return "***";
  std::string_view host = url->host() ? std::string_view(*url->host()) : std::string_view();
  while (!host.empty() && (host.front() == '[' || host.front() == ']')) host.remove_prefix(1);
  while (!host.empty() && (host.back() == '[' || host.back() == ']')) host.remove_suffix(1);
  const std::string text(host);
  if (platform::parse_ipv4(text)) {
    return text.substr(0, text.find('.')) + ".***.***." + text.substr(text.rfind('.') + 1);
  }
  if (text.find(':') != std::string::npos) {
    std::vector<std::string> parts;
    std::size_t start = 0;
    while (start <= text.size()) {
      const std::size_t colon = std::min(text.find(':', start), text.size());
      if (colon > start) parts.push_back(text.substr(start, colon - start));
      start = colon + 1;
    }
    if (parts.empty()) return ":***:";
    return parts.front() + ":***:" + parts.back();
  }
  const std::vector<std::string_view> chars = characters(text);
  const std::size_t n = chars.size();
  if (n >= 7) return join(chars, 0, 3) + "***" + join(chars, n - 3, n);
  if (n >= 1) return std::string(chars.front()) + "***" + std::string(chars.back());
  return "*****";
}

View proxy_entry_view(const ProxyEntry& entry, const Preferences& prefs) {
  View view = View::object();
  view["displayAddress"] = entry.managed ? masked_proxy_host(entry.url) : entry.url;
  view["protocol"] = proxy_protocol(entry.url);
  view["id"] = entry.id;
  view["name"] = entry.name;
  view["url"] = entry.managed ? std::string() : entry.url;
  view["username"] = entry.managed ? std::string() : entry.username;
  view["passwordSet"] = !entry.managed && !entry.password.empty();
  view["managed"] = entry.managed;
  view["selected"] = entry.managed ? (prefs.proxy_managed && prefs.selected_provider_id == entry.id)
                                   : (!prefs.proxy_managed && prefs.selected_proxy_id == entry.id);
  return view;
}

std::string MaintenanceCommands::new_proxy_id() const {
  const auto since_epoch = clock_.system_now().time_since_epoch();
  const auto nanos = std::chrono::duration_cast<std::chrono::nanoseconds>(since_epoch).count();
  return std::string(kLocalProxyIdPrefix) + std::to_string(nanos);
}

base::Result<View> MaintenanceCommands::status() { return preferences_view(TRY(store_.load())); }

base::Result<View> MaintenanceCommands::set(const std::string& key, bool enabled) {
  if (key == "autostart") {
    auto change = [&](Preferences& prefs) -> base::Status {
      TRY_STATUS(autostart_.set(enabled));
      // The mirror holds what the shell reports afterwards, not what was asked for.
      prefs.autostart = TRY(store_.autostart_enabled());
      return {};
    };
    return preferences_view(TRY(store_.update(change)));
  }
  if (key == "builtinProxy") {
    auto change = [&](Preferences& prefs) -> base::Status {
      prefs.builtin_proxy = enabled;
      return {};
    };
    return preferences_view(TRY(store_.update(change)));
  }
  // Loading comes first, as for every command, so a broken document is reported before the key.
  TRY(store_.load());
  return base::fail(std::string(kUnsupportedToolSettingText));
}

base::Result<View> MaintenanceCommands::proxy_state() {
  const Preferences prefs = TRY(store_.load());
  const bool configured = validate_proxy_url(prefs.proxy_url, true).has_value();
  View view = View::object();
  view["configured"] = configured;
  view["enabled"] = configured && prefs.builtin_proxy;
  return view;
}

base::Result<View> MaintenanceCommands::proxy_toggle(bool enabled) {
  auto change = [&](Preferences& prefs) -> base::Status {
    if (enabled) TRY_STATUS(validate_proxy_url(prefs.proxy_url, true));
    prefs.builtin_proxy = enabled;
    return {};
  };
  return preferences_view(TRY(store_.update(change)));
}

base::Result<View> MaintenanceCommands::proxy_save(bool enabled, const std::string& url, const std::string& username,
                                                   const std::string& password) {
  const std::string trimmed(base::text::trim(url));
  TRY_STATUS(validate_proxy_url(trimmed, enabled));
  TRY_STATUS(check_credentials_length(username, password, kProxyCredentialsTooLongText));
  auto change = [&](Preferences& prefs) -> base::Status {
    prefs.builtin_proxy = enabled;
    prefs.proxy_managed = false;
    prefs.proxy_url = trimmed;
    prefs.proxy_username = username;
    prefs.proxy_password = password;
    return {};
  };
  return preferences_view(TRY(store_.update(change)));
}

base::Result<View> MaintenanceCommands::proxy_entries() {
  PreferencesSession session = store_.begin();
  const Preferences prefs = TRY(session.load());
  auto provider = session.read_provider();
  View list = View::array();
  for (const ProxyEntry& entry :
       combined_proxy_list(prefs, provider ? std::optional<ProviderProxy>(std::move(*provider)) : std::nullopt))
    list.push_back(proxy_entry_view(entry, prefs));
  return list;
}

base::Result<View> MaintenanceCommands::proxy_entry_save(const std::optional<std::string>& id, const std::string& name,
                                                         const std::string& url, const std::string& username,
                                                         const std::string& password) {
  const std::string trimmed_url(base::text::trim(url));
  TRY_STATUS(validate_proxy_url(trimmed_url, true));
  const std::string trimmed_name(base::text::trim(name));
  if (trimmed_name.empty() || name.size() > kMaxProxyNameBytes)
    return base::fail(std::string(kProxyEntryInvalidText));
  TRY_STATUS(check_credentials_length(username, password, kProxyEntryInvalidText));
  auto change = [&](Preferences& prefs) -> base::Status {
    const SavedProxy* existing = nullptr;
    if (id) {
      for (const SavedProxy& p : prefs.custom_proxies)
        if (p.id == *id) {
          existing = &p;
          break;
        }
      if (existing == nullptr) return base::fail(std::string(kProxyMissingText));
    } else if (prefs.custom_proxies.size() >= kMaxCustomProxies) {
      return base::fail(std::string(kTooManyProxiesText));
    }
    SavedProxy entry{id ? *id : new_proxy_id(), trimmed_name, trimmed_url, username, password};
    // An empty password keeps the stored one only for the same address and user name: a
    // password must never follow the user to another server.
    if (password.empty() && existing != nullptr && existing->url == trimmed_url && existing->username == username)
      entry.password = existing->password;
    auto slot = std::find_if(prefs.custom_proxies.begin(), prefs.custom_proxies.end(),
                             [&](const SavedProxy& p) { return p.id == entry.id; });
    if (slot != prefs.custom_proxies.end()) {
      *slot = entry;
    } else {
      prefs.custom_proxies.push_back(entry);
    }
    if (prefs.proxy_url.empty() || (!prefs.proxy_managed && prefs.selected_proxy_id == entry.id))
      make_active(prefs, ProxyEntry{entry.id, entry.name, entry.url, entry.username, entry.password, false});
    return {};
  };
  return preferences_view(TRY(store_.update(change)));
}

base::Result<View> MaintenanceCommands::proxy_entry_remove(const std::string& id) {
  auto change = [&](Preferences& prefs) -> base::Status {
    const auto removed = std::erase_if(prefs.custom_proxies, [&](const SavedProxy& p) { return p.id == id; });
    if (removed == 0) return base::fail(std::string(kProxyRemoveOwnOnlyText));
    if (!prefs.proxy_managed && prefs.selected_proxy_id == id) {
      prefs.builtin_proxy = false;
      prefs.selected_proxy_id.clear();
      prefs.proxy_url.clear();
      prefs.proxy_username.clear();
      prefs.proxy_password.clear();
    }
    return {};
  };
  return preferences_view(TRY(store_.update(change)));
}

base::Result<View> MaintenanceCommands::proxy_entry_select(const std::string& id) {
  PreferencesSession session = store_.begin();
  Preferences prefs = TRY(session.load());
  auto provider = session.read_provider();
  const std::vector<ProxyEntry> list =
      combined_proxy_list(prefs, provider ? std::optional<ProviderProxy>(std::move(*provider)) : std::nullopt);
  auto found = std::find_if(list.begin(), list.end(), [&](const ProxyEntry& e) { return e.id == id; });
  if (found == list.end()) return base::fail(std::string(kProxyGoneText));
  TRY_STATUS(validate_proxy_url(found->url, true));
  make_active(prefs, *found);
  TRY_STATUS(session.save(prefs));
  return preferences_view(prefs);
}

base::Result<View> MaintenanceCommands::proxy_select(bool enabled) {
  PreferencesSession session = store_.begin();
  Preferences prefs = TRY(session.load());
  if (enabled) {
    const ProviderProxy doc = TRY(session.read_provider());
    if (!doc.visible || !doc.enabled) return base::fail(std::string(kProviderDisabledText));
    TRY_STATUS(validate_proxy_url(doc.url, true));
    prefs.proxy_managed = true;
    select_provider_proxy(prefs, doc);
  }
  prefs.builtin_proxy = enabled;
  TRY_STATUS(session.save(prefs));
  return preferences_view(prefs);
}

}  // namespace settings
