#pragma once
// The IPv6 and LAN sharing reports of the advanced settings screen, wired to the dispatcher.
#include <cstdint>
#include <string>
#include <vector>

#include "app/dispatcher.h"
#include "app/state_objects.h"
#include "base/runtime.h"
#include "network/ipv6_diagnostics.h"
#include "network/lan_report.h"

namespace app {

struct DiagnosticsCommandDeps {
  base::Runtime& runtime;
  network::Ipv6CheckEnv ipv6;
  network::LanReportEnv lan;
};

struct RouteProbe {
  std::string address;
  std::uint16_t port = 0;
};

// The reports over the engine state as the program holds it: the hosted kernel's session, the
// local kernel slot and the running kernel's controller.
DiagnosticsCommandDeps engine_diagnostics_deps(base::Runtime& runtime, engine::Runtime& engine,
                                               tun_service::Runtime& service, std::vector<std::string> echo_urls,
                                               RouteProbe route_probe);

// advanced_ipv6_device, advanced_ipv6_check and advanced_lan_info.
void register_diagnostics_commands(Dispatcher& dispatcher, DiagnosticsCommandDeps deps);

}  // namespace app
