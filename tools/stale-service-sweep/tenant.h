#pragma once
// The build's tenant id (from the embedded manifest) and the legacy service's name.
#include <optional>
#include <string>
#include <string_view>

namespace sweep {

// The manifest's `tenant` member: nullopt when the text is not a JSON object or the member is not
// a string of 20 lowercase hexadecimal digits. Other members are ignored.
std::optional<std::string> manifest_tenant(std::string_view manifest);

// "CorvaneTun-" followed by the tenant id.
std::string legacy_service_name(std::string_view tenant);

// The manifest written into the program at build time.
std::string_view embedded_manifest();

}  // namespace sweep
