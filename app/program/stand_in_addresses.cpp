#include "app/program/stand_in_addresses.h"

#include <fmt/format.h>

#include "base/url.h"

namespace program {
namespace {

// The value when it is an absolute address of an allowed scheme, with a host and no credentials.
std::optional<std::string> address(const platform::EnvLookup& env, std::string_view name, bool https_only,
                                   std::vector<std::string>& problems) {
  auto value = env(name);
  if (!value || value->empty()) return std::nullopt;
  auto url = base::Url::parse(*value);
  const char* wanted = https_only ? "an https address" : "an http or https address";
  if (!url || !url->has_host() || url->has_credentials() || !(https_only ? url->is_https() : url->is_http_or_https())) {
    problems.push_back(fmt::format("{} must be {}; the build's address is kept", name, wanted));
    return std::nullopt;
  }
  return *value;
}

}  // namespace

StandInAddresses read_stand_in_addresses(const platform::EnvLookup& env, std::vector<std::string>& problems) {
  return StandInAddresses{address(env, kLatencyCheckUrlSetting, false, problems),
                          address(env, kGeoipBaseSetting, true, problems)};
}

}  // namespace program
