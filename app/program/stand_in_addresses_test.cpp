// The local run's start-up settings: which values point the client at a stand-in, and which are
// refused with the build's own address kept.
#include "app/program/stand_in_addresses.h"

#include <map>

#include <gtest/gtest.h>

namespace program {
namespace {

platform::EnvLookup env_of(std::map<std::string, std::string, std::less<>> values) {
  return [values = std::move(values)](std::string_view name) -> std::optional<std::string> {
    auto it = values.find(name);
    if (it == values.end()) return std::nullopt;
    return it->second;
  };
}

TEST(StandInAddresses, AcceptsAbsoluteAddressesOfTheirKindAndReportsTheRest) {
  const std::string check = std::string(kLatencyCheckUrlSetting);
  const std::string geoip = std::string(kGeoipBaseSetting);
  struct Case {
    const char* name;
    std::map<std::string, std::string, std::less<>> env;
    std::optional<std::string> check_url;
    std::optional<std::string> geoip_base;
    std::vector<std::string> problems;
  } cases[] = {
      {"unset", {}, std::nullopt, std::nullopt, {}},
      {"empty", {{check, ""}, {geoip, ""}}, std::nullopt, std::nullopt, {}},
      {"both set",
       {{check, "http://127.0.0.1:38443/generate_204"}, {geoip, "https://127.0.0.1:38443/geoip/"}},
       "http://127.0.0.1:38443/generate_204",
       "https://127.0.0.1:38443/geoip/",
       {}},
      {"check over https", {{check, "https://127.0.0.1:1/generate_204"}}, "https://127.0.0.1:1/generate_204",
       std::nullopt, {}},
      {"lists over plain http",
       {{geoip, "http://127.0.0.1:38443/geoip/"}},
       std::nullopt,
       std::nullopt,
       {"CORVANE_GEOIP_BASE must be an https address; the build's address is kept"}},
      {"relative and foreign",
       {{check, "/generate_204"}, {geoip, "file:///tmp/lists/"}},
       std::nullopt,
       std::nullopt,
       {"CORVANE_LATENCY_CHECK_URL must be an http or https address; the build's address is kept",
        "CORVANE_GEOIP_BASE must be an https address; the build's address is kept"}},
      {"with credentials",
       {{check, "http://user:secret@127.0.0.1/generate_204"}},
       std::nullopt,
       std::nullopt,
       {"CORVANE_LATENCY_CHECK_URL must be an http or https address; the build's address is kept"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<std::string> problems;
    const StandInAddresses read = read_stand_in_addresses(env_of(c.env), problems);
    EXPECT_EQ(read.latency_check_url, c.check_url);
    EXPECT_EQ(read.geoip_base, c.geoip_base);
    EXPECT_EQ(problems, c.problems);
  }
}

}  // namespace
}  // namespace program
