#pragma once
// The IPv6 and LAN sharing reports of the advanced settings screen, wired to the dispatcher.
#include "app/dispatcher.h"
#include "base/runtime.h"
#include "network/ipv6_diagnostics.h"
#include "network/lan_report.h"

namespace app {

struct DiagnosticsCommandDeps {
  base::Runtime& runtime;
  network::Ipv6CheckEnv ipv6;
  network::LanReportEnv lan;
};

// advanced_ipv6_device, advanced_ipv6_check and advanced_lan_info.
void register_diagnostics_commands(Dispatcher& dispatcher, DiagnosticsCommandDeps deps);

}  // namespace app
