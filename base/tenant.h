#pragma once
// The tenant id of this build: the build setting CORVANE_TENANT_ID (top-level CMakeLists.txt),
// 20 lowercase hexadecimal digits. The pipe and service names of the background service, the
// application identifier and the legacy service's name all end in it.
#include <string>
#include <string_view>

namespace base {

std::string_view tenant_id();

// `prefix` followed by the tenant id.
std::string tenant_name(std::string_view prefix);

// The application identifier: the description's identity, and the name of the data and cache
// folders.
inline constexpr std::string_view kAppIdentifierPrefix = "com.corvane.app.";
inline std::string app_identifier() { return tenant_name(kAppIdentifierPrefix); }

}  // namespace base
