#pragma once
// A fixed network: the adapters and routes a test sets, or an error.
#include <optional>
#include <vector>

#include "platform/network_inventory.h"

namespace platform {

class FakeNetworkInventory final : public NetworkInventory {
 public:
  SysResult<std::vector<Adapter>> adapters() override {
    if (adapters_error) return sys_fail(*adapters_error);
    return adapter_list;
  }
  SysResult<std::vector<Route>> routes() override {
    if (routes_error) return sys_fail(*routes_error);
    return route_list;
  }

  std::vector<Adapter> adapter_list;
  std::vector<Route> route_list;
  std::optional<std::uint32_t> adapters_error;
  std::optional<std::uint32_t> routes_error;
};

}  // namespace platform
