#include "settings/maintenance_prefs.h"

#include "base/json.h"
#include "base/url.h"
#include "settings/constants.h"

namespace settings {

namespace {

using base::json::Json;
using base::json::OrderedJson;

base::Status read_bool(const Json& doc, std::string_view key, bool& out, bool required) {
  const Json* value = base::json::member(doc, key);
  if (value == nullptr) {
    if (required) return base::fail(base::json::missing_field(key));
    return {};
  }
  out = TRY(base::json::read<bool>(*value));
  return {};
}

base::Status read_text(const Json& doc, std::string_view key, std::string& out, bool required) {
  const Json* value = base::json::member(doc, key);
  if (value == nullptr) {
    if (required) return base::fail(base::json::missing_field(key));
    return {};
  }
  out = TRY(base::json::read<std::string>(*value));
  return {};
}

base::Result<SavedProxy> read_saved_proxy(const Json& item) {
  if (!item.is_object()) return base::fail(base::json::invalid_type(item, "struct SavedProxy"));
  SavedProxy proxy;
  TRY_STATUS(read_text(item, "id", proxy.id, true));
  TRY_STATUS(read_text(item, "name", proxy.name, true));
  TRY_STATUS(read_text(item, "url", proxy.url, true));
  TRY_STATUS(read_text(item, "username", proxy.username, true));
  TRY_STATUS(read_text(item, "password", proxy.password, true));
  return proxy;
}

OrderedJson proxies_json(const std::vector<SavedProxy>& proxies, bool with_passwords) {
  OrderedJson list = OrderedJson::array();
  for (const SavedProxy& p : proxies) {
    OrderedJson item = OrderedJson::object();
    item["id"] = p.id;
    item["name"] = p.name;
    item["url"] = p.url;
    item["username"] = p.username;
    if (with_passwords) item["password"] = p.password;
    list.push_back(std::move(item));
  }
  return list;
}

OrderedJson preferences_json(const Preferences& p, bool with_passwords) {
  OrderedJson doc = OrderedJson::object();
  doc["builtinProxy"] = p.builtin_proxy;
  doc["proxyManaged"] = p.proxy_managed;
  doc["providerAvailable"] = p.provider_available;
  doc["providerVisible"] = p.provider_visible;
  doc["providerName"] = p.provider_name;
  doc["customProxies"] = proxies_json(p.custom_proxies, with_passwords);
  doc["selectedProxyId"] = p.selected_proxy_id;
  doc["selectedProviderId"] = p.selected_provider_id;
  doc["autostart"] = p.autostart;
  doc["proxyUrl"] = p.proxy_url;
  doc["proxyUsername"] = p.proxy_username;
  if (with_passwords) doc["proxyPassword"] = p.proxy_password;
  return doc;
}

}  // namespace

base::Result<Preferences> parse_preferences(std::string_view text) {
  const Json doc = TRY(base::json::parse(text));
  if (!doc.is_object()) return base::fail(base::json::invalid_type(doc, "struct Preferences"));
  Preferences p;
  TRY_STATUS(read_bool(doc, "builtinProxy", p.builtin_proxy, true));
  TRY_STATUS(read_bool(doc, "proxyManaged", p.proxy_managed, false));
  TRY_STATUS(read_bool(doc, "providerAvailable", p.provider_available, false));
  TRY_STATUS(read_bool(doc, "providerVisible", p.provider_visible, false));
  TRY_STATUS(read_text(doc, "providerName", p.provider_name, false));
  if (const Json* list = base::json::member(doc, "customProxies")) {
    if (!list->is_array()) return base::fail(base::json::invalid_type(*list, "a sequence"));
    for (const Json& item : *list) p.custom_proxies.push_back(TRY(read_saved_proxy(item)));
  }
  TRY_STATUS(read_text(doc, "selectedProxyId", p.selected_proxy_id, false));
  TRY_STATUS(read_text(doc, "selectedProviderId", p.selected_provider_id, false));
  TRY_STATUS(read_bool(doc, "autostart", p.autostart, true));
  TRY_STATUS(read_text(doc, "proxyUrl", p.proxy_url, false));
  TRY_STATUS(read_text(doc, "proxyUsername", p.proxy_username, false));
  TRY_STATUS(read_text(doc, "proxyPassword", p.proxy_password, false));
  return p;
}

std::string write_preferences(const Preferences& prefs) { return base::json::dump(preferences_json(prefs, true)); }

void migrate_preferences(Preferences& prefs) {
  if (!prefs.proxy_managed && !prefs.proxy_url.empty() && prefs.custom_proxies.empty()) {
    prefs.selected_proxy_id = std::string(kLegacyProxyId);
    prefs.custom_proxies.push_back(SavedProxy{std::string(kLegacyProxyId), std::string(kLegacyProxyName),
                                              prefs.proxy_url, prefs.proxy_username, prefs.proxy_password});
  }
  if (prefs.proxy_url.empty()) prefs.builtin_proxy = false;
}

nlohmann::ordered_json preferences_view(const Preferences& prefs) {
  OrderedJson view = preferences_json(prefs, false);
  if (prefs.proxy_url.empty()) view["builtinProxy"] = false;
  return view;
}

base::Status validate_proxy_url(std::string_view text, bool required) {
  if (text.empty() && !required) return {};
  auto url = base::Url::parse(text);
  if (!url) return base::fail(std::string(kProxyUrlInvalidText));
  const std::string& scheme = url->scheme();
  const bool scheme_ok = scheme == "http" || scheme == "https" || scheme == "socks5" || scheme == "socks5h";
  if (!scheme_ok || !url->has_host() || url->has_credentials() || url->has_query() || url->has_fragment() ||
      !url->path_is_root())
    return base::fail(std::string(kProxyUrlUnsupportedText));
  return {};
}

std::optional<UpstreamProxy> upstream_proxy_of(const Preferences& prefs) {
  if (!prefs.builtin_proxy || prefs.proxy_url.empty()) return std::nullopt;
  UpstreamProxy proxy{prefs.proxy_url, {}, {}};
  if (!prefs.proxy_username.empty()) {
    proxy.username = prefs.proxy_username;
    proxy.password = prefs.proxy_password;
  }
  return proxy;
}

}  // namespace settings
