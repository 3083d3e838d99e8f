/*
 * Exposes the tenant id fixed at compile time and appends it to a caller's prefix.
 */
#include "base/tenant.h"

#ifndef CORVANE_TENANT_ID
#error "CORVANE_TENANT_ID is a build setting (top-level CMakeLists.txt)"
#endif

namespace base {

std::string_view tenant_id() { return CORVANE_TENANT_ID; }

std::string tenant_name(std::string_view prefix) { return std::string(prefix) + std::string(tenant_id()); }

}  // namespace base
