#pragma once
// Delay tests: one real HTTP(S) request through an outbound, timed.
#include <chrono>
#include <string>
#include <utility>
#include <vector>

#include "standins/kernel/asio.h"

namespace pelk {

class Kernel;

struct DelayOutcome {
  enum class Status { ok, timeout, failed } status = Status::failed;
  int delay_ms = 0;
  std::string error;
};

// "204", "200-299", "200/204": empty means any status is accepted; false when malformed.
bool parse_expected(const std::string& text, std::vector<std::pair<int, int>>& out);

// Fetches `url` through the named proxy or group and times it; records the result in the
// kernel's delay history of that name.
asio::awaitable<DelayOutcome> measure_delay(Kernel& kernel, std::string name, std::string url,
                                            std::vector<std::pair<int, int>> expected,
                                            std::chrono::milliseconds timeout);

}  // namespace pelk
