#pragma once
// Start-up settings of the local run (scripts/run) and the end-to-end tests: the public addresses
// a user's client takes from the build, pointed at the operator stand-in instead. A user's run
// sets none of them.
//   CORVANE_LATENCY_CHECK_URL  what each latency test fetches through a line (http or https)
//   CORVANE_GEOIP_BASE         where the GEOIP country lists are downloaded from (https)
// As with CORVANE_OPERATOR_TEST_CA, a value that is not such an address is reported and the
// build's own address is kept.
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/paths.h"

namespace program {

inline constexpr std::string_view kLatencyCheckUrlSetting = "CORVANE_LATENCY_CHECK_URL";
inline constexpr std::string_view kGeoipBaseSetting = "CORVANE_GEOIP_BASE";

struct StandInAddresses {
  std::optional<std::string> latency_check_url;
  std::optional<std::string> geoip_base;
};

// The settings found in `env`; each refused value adds one line to `problems`.
StandInAddresses read_stand_in_addresses(const platform::EnvLookup& env, std::vector<std::string>& problems);

}  // namespace program
