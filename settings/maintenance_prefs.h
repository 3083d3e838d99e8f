#pragma once
// The maintenance preferences (`tools.json`): the start-at-login mirror, the user's own upstream
// proxies, what the last operator-supplied proxy document said, and the one active upstream
// proxy, whose address and credentials are a copy of the chosen entry.
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "base/result.h"

namespace settings {

struct SavedProxy {
  std::string id;
  std::string name;
  std::string url;
  std::string username;
  std::string password;

  bool operator==(const SavedProxy&) const = default;
};

struct Preferences {
  bool builtin_proxy = false;
  bool proxy_managed = false;
  bool provider_available = false;
  bool provider_visible = false;
  std::string provider_name;
  std::vector<SavedProxy> custom_proxies;
  std::string selected_proxy_id;
  std::string selected_provider_id;
  bool autostart = false;
  std::string proxy_url;
  std::string proxy_username;
  std::string proxy_password;

  bool operator==(const Preferences&) const = default;
};

// Reads the stored document: keys in any order, unknown keys skipped; a repeated key, a wrong
// type, a missing `builtinProxy` or `autostart`, a custom proxy without one of its five keys or
// trailing input refuse it (with the JSON reader's text).
base::Result<Preferences> parse_preferences(std::string_view text);
// Compact, keys in the stored order.
std::string write_preferences(const Preferences& prefs);

// The old single-proxy fields become the custom proxy "local:legacy"; an empty `proxyUrl` turns
// the upstream proxy off. (What loading does after parsing, before the start-at-login state.)
void migrate_preferences(Preferences& prefs);

// What the front end sees: the stored keys in order, without `proxyPassword` and without the
// custom proxies' passwords; `builtinProxy` false whenever `proxyUrl` is empty.
nlohmann::ordered_json preferences_view(const Preferences& prefs);

// The one rule for every upstream proxy URL the user or the operator supplies.
base::Status validate_proxy_url(std::string_view text, bool required);

// The upstream proxy in effect, as the operator client and the update download build it.
struct UpstreamProxy {
  std::string url;
  std::string username;  // empty: no credentials
  std::string password;
};
// Present only while `builtinProxy` is on and `proxyUrl` is non-empty; credentials only with a
// user name.
std::optional<UpstreamProxy> upstream_proxy_of(const Preferences& prefs);

}  // namespace settings
