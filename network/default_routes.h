#pragma once
// The machine's default routes as short texts, read from `netstat -rn`, so the guard notices a
// network change (another Wi-Fi, a VPN, a cable unplugged). Two lists are equal exactly when the
// default routes, their gateways, interfaces and metrics are the same.
//
//   "IPv4:<interface address>:<gateway>:<metric>"
//   "IPv6:<interface index>:<gateway>:<metric>"
#include <chrono>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "base/result.h"
#include "network/constants.h"
#include "platform/network_inventory.h"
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

// Where the guard takes its fingerprint from, once a tick. Blocking.
class DefaultRouteReader {
 public:
  virtual ~DefaultRouteReader() = default;
  virtual base::Result<RouteList> read() = 0;
};

// The system tool, as read_default_routes runs it: on Windows the tool's table is the only text
// form of the routes.
std::unique_ptr<DefaultRouteReader> make_tool_route_reader(platform::SystemPrograms& programs);

// The platform's own route and adapter inventory, rendered in the tool's layout and parsed as its
// output is, so both readers give the same fingerprint. Where the tool is itself that rendering
// in a child process (the Linux stand-in), starting it every 2 s cost more than everything else
// the hidden, connected client did. An inventory that cannot be read answers the tool's read
// failure; a table past kRouteOutputCapBytes the tool's size failure.
std::unique_ptr<DefaultRouteReader> make_inventory_route_reader(platform::NetworkInventory& inventory);

}  // namespace network
