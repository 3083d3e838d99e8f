#include "settings/provider_proxy.h"

#include "base/json.h"
#include "settings/constants.h"

namespace settings {

namespace {

using base::json::Json;
using base::json::OrderedJson;

template <class T>
base::Status read_optional(const Json& doc, std::string_view key, T& out) {
  const Json* value = base::json::member(doc, key);
  if (value == nullptr) return {};
  out = TRY(base::json::read<T>(*value));
  return {};
}

OrderedJson provider_json(const ProviderProxy& doc) {
  OrderedJson out = OrderedJson::object();
  out["id"] = OrderedJson::parse(doc.id.dump());
  OrderedJson items = OrderedJson::array();
  for (const ProviderProxy& item : doc.proxies) items.push_back(provider_json(item));
  out["proxies"] = std::move(items);
  out["name"] = doc.name;
  out["visible"] = doc.visible;
  out["enabled"] = doc.enabled;
  out["url"] = doc.url;
  out["username"] = doc.username;
  out["password"] = doc.password;
  return out;
}

}  // namespace

base::Result<ProviderProxy> parse_provider_proxy(const Json& value) {
  if (!value.is_object()) return base::fail(base::json::invalid_type(value, "struct ProviderProxy"));
  ProviderProxy doc;
  if (const Json* id = base::json::member(value, "id")) doc.id = *id;
  if (const Json* list = base::json::member(value, "proxies")) {
    if (!list->is_array()) return base::fail(base::json::invalid_type(*list, "a sequence"));
    for (const Json& item : *list) doc.proxies.push_back(TRY(parse_provider_proxy(item)));
  }
  TRY_STATUS(read_optional(value, "name", doc.name));
  TRY_STATUS(read_optional(value, "visible", doc.visible));
  TRY_STATUS(read_optional(value, "enabled", doc.enabled));
  TRY_STATUS(read_optional(value, "url", doc.url));
  TRY_STATUS(read_optional(value, "username", doc.username));
  TRY_STATUS(read_optional(value, "password", doc.password));
  return doc;
}

base::Result<ProviderProxy> parse_provider_proxy_text(std::string_view text) {
  return parse_provider_proxy(TRY(base::json::parse(text)));
}

std::string write_provider_proxy(const ProviderProxy& doc) { return base::json::dump(provider_json(doc)); }

namespace {

// An address that breaks the proxy URL rule makes an item unusable: choosing it by hand would be
// refused by that rule, so it is neither listed nor ever installed as the active proxy.
bool usable_address(const std::string& url) { return !url.empty() && validate_proxy_url(url, true).has_value(); }

}  // namespace

std::vector<ProviderProxy> provider_proxy_entries(const ProviderProxy& doc) {
  std::vector<ProviderProxy> out;
  if (!doc.visible) return out;
  if (!doc.proxies.empty()) {
    for (const ProviderProxy& item : doc.proxies)
      if (item.visible && item.enabled && usable_address(item.url)) out.push_back(item);
    return out;
  }
  if (doc.enabled && usable_address(doc.url)) out.push_back(doc);
  return out;
}

std::string provider_proxy_entry_id(const ProviderProxy& item) {
  const std::string id = item.id.is_string() ? item.id.get<std::string>() : base::json::dump(item.id);
  return std::string(kProviderProxyIdPrefix) + id;
}

std::vector<ProxyEntry> combined_proxy_list(const Preferences& prefs, const std::optional<ProviderProxy>& provider) {
  std::vector<ProxyEntry> list;
  for (const SavedProxy& p : prefs.custom_proxies)
    list.push_back(ProxyEntry{p.id, p.name, p.url, p.username, p.password, false});
  if (!provider) return list;
  for (const ProviderProxy& item : provider_proxy_entries(*provider)) {
    list.push_back(ProxyEntry{provider_proxy_entry_id(item),
                              item.name.empty() ? std::string(kProviderProxyDefaultName) : item.name, item.url,
                              item.username, item.password, true});
  }
  return list;
}

void select_provider_proxy(Preferences& prefs, const ProviderProxy& doc) {
  const std::vector<ProviderProxy> entries = provider_proxy_entries(doc);
  prefs.provider_visible = doc.visible;
  prefs.provider_available = !entries.empty();
  const ProviderProxy* chosen = nullptr;
  for (const ProviderProxy& item : entries) {
    if (provider_proxy_entry_id(item) == prefs.selected_provider_id) {
      chosen = &item;
      break;
    }
  }
  if (chosen == nullptr && prefs.selected_provider_id.empty() && !entries.empty()) chosen = &entries.front();
  prefs.provider_name = chosen != nullptr ? chosen->name : std::string();
  if (!prefs.proxy_managed) return;
  if (chosen == nullptr) {
    prefs.builtin_proxy = false;
    prefs.proxy_managed = false;
    prefs.selected_provider_id.clear();
    prefs.proxy_url.clear();
    prefs.proxy_username.clear();
    prefs.proxy_password.clear();
    return;
  }
  prefs.selected_provider_id = provider_proxy_entry_id(*chosen);
  prefs.proxy_url = chosen->url;
  prefs.proxy_username = chosen->username;
  prefs.proxy_password = chosen->password;
}

}  // namespace settings
