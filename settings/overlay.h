#pragma once
// The overlay writes the user's advanced settings into a kernel configuration built for a line:
// route mode, the GLOBAL group, IPv6, LAN sharing with its authentication, DNS, the user's rules
// and the port-forwarding tunnels. The TUN section is not part of it.
#include <string>
#include <string_view>

#include "base/json.h"
#include "base/result.h"
#include "settings/advanced_settings.h"
#include "settings/policy.h"

namespace settings {

// The configuration text with the settings applied, as pretty JSON with sorted keys. `doh_url` is
// the policy's DoH address (empty for none); when set it replaces the user's DNS choice.
base::Result<std::string> apply_advanced_overlay(std::string_view config, const Settings& settings,
                                                 std::string_view doh_url);

// The same with the DoH address of the cached policy; no policy means no DoH address.
base::Result<std::string> apply_advanced_overlay_with_policy(std::string_view config,
                                                             const Settings& settings,
                                                             PolicySource& policy);

// The list of texts in `value` (anything else counts as empty) with each bootstrap resolver
// appended unless already present.
Json add_default_bootstrap_dns(const Json& value);

// "DIRECT", "REJECT", or the client's group for anything else.
std::string rule_action_target(std::string_view action);

}  // namespace settings
