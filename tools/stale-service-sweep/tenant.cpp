#include "tools/stale-service-sweep/tenant.h"

#include <nlohmann/json.hpp>

#include "tools/stale-service-sweep/constants.h"
#include "tools/stale-service-sweep/sha256.h"

namespace sweep {

std::optional<std::string> manifest_application(std::string_view manifest) {
  auto doc = nlohmann::json::parse(manifest, nullptr, /*allow_exceptions=*/false);
  if (doc.is_discarded() || !doc.is_object()) return std::nullopt;
  auto it = doc.find("application");
  if (it == doc.end() || !it->is_string()) return std::nullopt;
  std::string application = it->get<std::string>();
  if (application.empty()) return std::nullopt;
  return application;
}

std::string tenant_id(std::string_view application) {
  static constexpr char kDigits[] = "0123456789abcdef";
  auto digest = sha256(application);
  std::string out;
  for (std::size_t i = 0; i < kTenantIdBytes; ++i) {
    out += kDigits[digest[i] >> 4];
    out += kDigits[digest[i] & 15];
  }
  return out;
}

std::string legacy_service_name(std::string_view application) {
  return std::string(kLegacyServicePrefix) + tenant_id(application);
}

}  // namespace sweep
