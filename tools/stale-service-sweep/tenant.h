#pragma once
// The build's application id (from the embedded manifest), the tenant id made from it, and the
// legacy service's name.
#include <optional>
#include <string>
#include <string_view>

namespace sweep {

// The manifest's `application` member: nullopt when the text is not a JSON object, the member is
// not a string, or it is empty or absent. Other members are ignored.
std::optional<std::string> manifest_application(std::string_view manifest);

// The first bytes of SHA-256 over the application id, as lowercase hexadecimal (20 digits).
std::string tenant_id(std::string_view application);
// "CorvaneTun-" followed by the tenant id.
std::string legacy_service_name(std::string_view application);

// The manifest written into the program at build time.
std::string_view embedded_manifest();

}  // namespace sweep
