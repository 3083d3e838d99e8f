#pragma once
// The operator-supplied proxy document (`provider-proxy.json`): which of its proxies are usable,
// their entry ids, the combined list of custom and operator proxies, and how a document is
// applied to the preferences.
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "base/result.h"
#include "settings/maintenance_prefs.h"

namespace settings {

// The document and each of its items have the same shape; every key is optional.
struct ProviderProxy {
  nlohmann::json id;  // kept exactly as received; null when absent
  std::vector<ProviderProxy> proxies;
  std::string name;
  bool visible = false;
  bool enabled = false;
  std::string url;
  std::string username;
  std::string password;
};

// Unknown keys skipped, a repeated key or a wrong type refused.
base::Result<ProviderProxy> parse_provider_proxy(const nlohmann::json& value);
base::Result<ProviderProxy> parse_provider_proxy_text(std::string_view text);
// Compact, keys in the document's order.
std::string write_provider_proxy(const ProviderProxy& doc);

// The usable items, in list order (the document itself when it has no items).
std::vector<ProviderProxy> provider_proxy_entries(const ProviderProxy& doc);
// "provider:" and the id: a string's characters, anything else its compact JSON.
std::string provider_proxy_entry_id(const ProviderProxy& item);

// One entry of the combined list.
struct ProxyEntry {
  std::string id;
  std::string name;
  std::string url;
  std::string username;
  std::string password;
  bool managed = false;
};

// Custom proxies first, then the usable entries of `provider` (none when it is absent).
std::vector<ProxyEntry> combined_proxy_list(const Preferences& prefs, const std::optional<ProviderProxy>& provider);

// Applies a document to the preferences (the provider flags, the chosen entry and, while an
// operator entry is active, the active proxy).
void select_provider_proxy(Preferences& prefs, const ProviderProxy& doc);

}  // namespace settings
