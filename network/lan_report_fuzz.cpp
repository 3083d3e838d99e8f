// The LAN report's reading of the kernel's connection list: every device it names is one private
// address as a whole (a NUL or anything after the address makes it none), counted at least once.
#include "base/json.h"
#include "base/testing/fuzz.h"
#include "network/lan_report.h"
#include "platform/addresses.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  auto answer = base::json::parse(base::fuzz::text_of(data, size));
  if (!answer) return 0;
  const std::optional<std::string> self = std::string("192.168.1.2");
  const auto devices = network::count_lan_devices(*answer, self);
  std::uint64_t counted = 0;
  for (std::size_t i = 0; i < devices.size(); ++i) {
    const auto& device = devices[i];
    FUZZ_CHECK(device.connections >= 1);
    FUZZ_CHECK(device.ip != *self);
    FUZZ_CHECK(platform::parse_ipv4(device.ip) || platform::parse_ipv6(device.ip));
    FUZZ_CHECK(network::is_private_lan_address(device.ip));
    if (i > 0) FUZZ_CHECK(devices[i - 1].ip < device.ip);
    counted += device.connections;
  }
  const auto* list = base::json::member(*answer, "connections");
  FUZZ_CHECK(counted == 0 || (list != nullptr && list->is_array() && counted <= list->size()));
  return 0;
}
