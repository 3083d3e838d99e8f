#pragma once
// Delay tests: one real HTTP(S) request through an outbound, timed.
#include <chrono>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "base/result.h"
#include "standins/kernel/asio.h"
#include "standins/kernel/config.h"

namespace pelk {

// Where a connection leaves the kernel.
struct Route {
  enum class Kind { direct, reject, proxy, unsupported } kind = Kind::direct;
  std::optional<ProxyDef> leaf;      // proxy and unsupported kinds (a copy: a PUT may replace the config)
  std::vector<std::string> chains;   // leaf first, outermost group last
};

// What a delay test needs of the kernel: where a name leads, how to time, where the result goes.
class DelaySubject {
 public:
  virtual ~DelaySubject() = default;
  virtual base::Result<Route> route(const std::string& name) const = 0;
  // Whether a test leaves out the handshakes, timing a second request on the same connection.
  virtual bool unified_delay() const = 0;
  virtual void record_delay(const std::string& name, int delay_ms) = 0;
};

struct DelayOutcome {
  enum class Status { ok, timeout, failed } status = Status::failed;
  int delay_ms = 0;
  std::string error;
};

// "204", "200-299", "200/204": empty means any status is accepted; false when malformed.
bool parse_expected(const std::string& text, std::vector<std::pair<int, int>>& out);

// Fetches `url` through the named proxy or group and times it; records the result in the
// kernel's delay history of that name.
asio::awaitable<DelayOutcome> measure_delay(DelaySubject& kernel, std::string name, std::string url,
                                            std::vector<std::pair<int, int>> expected,
                                            std::chrono::milliseconds timeout);

}  // namespace pelk
