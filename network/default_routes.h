#pragma once
// The machine's default routes as short texts, read from `netstat -rn`, so the guard notices a
// network change (another Wi-Fi, a VPN, a cable unplugged). Two lists are equal exactly when the
// default routes, their gateways, interfaces and metrics are the same.
//
//   "IPv4:<interface address>:<gateway>:<metric>"
//   "IPv6:<interface index>:<gateway>:<metric>"
#include <chrono>
#include <string>
#include <string_view>
#include <vector>

#include "base/result.h"
#include "network/constants.h"
#include "platform/system_programs.h"

namespace network {

using RouteList = std::vector<std::string>;

// The default-route rows of the tool's output, sorted in byte order without repeats. A malformed
// default row fails the whole read; other lines are ignored.
base::Result<RouteList> parse_default_routes(std::string_view output);

// Runs the tool within `time_limit` and kRouteOutputCapBytes; a tool that hangs or floods is killed
// and answered with an error text. Blocking.
base::Result<RouteList> read_default_routes(platform::SystemPrograms& programs,
                                            std::chrono::milliseconds time_limit = kRouteReadTimeLimit);

}  // namespace network
