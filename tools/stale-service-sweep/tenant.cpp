/*
 * Extracts the tenant id from a JSON manifest and forms the legacy service's name from it.
 */
#include "tools/stale-service-sweep/tenant.h"

#include <nlohmann/json.hpp>

#include "tools/stale-service-sweep/constants.h"

namespace sweep {

std::optional<std::string> manifest_tenant(std::string_view manifest) {
  auto doc = nlohmann::json::parse(manifest, nullptr, /*allow_exceptions=*/false);
  if (doc.is_discarded() || !doc.is_object()) return std::nullopt;
  auto it = doc.find("tenant");
  if (it == doc.end() || !it->is_string()) return std::nullopt;
  std::string tenant = it->get<std::string>();
  // Uppercase digits are refused, not folded to lowercase.
  if (tenant.size() != kTenantIdChars || tenant.find_first_not_of("0123456789abcdef") != std::string::npos)
    return std::nullopt;
  return tenant;
}

// The tenant is used as given; its form is checked only in manifest_tenant.
std::string legacy_service_name(std::string_view tenant) { return std::string(kLegacyServicePrefix) + std::string(tenant); }

}  // namespace sweep
