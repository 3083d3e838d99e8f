#pragma once
// Elevation without starting anything: records each request and answers as told.
#include <string>
#include <vector>

#include "platform/elevation.h"

namespace platform {

class FakeElevation final : public Elevation {
 public:
  SysResult<bool> is_elevated() override {
    if (query_error) return sys_fail(*query_error);
    return elevated;
  }
  SysResult<std::uint32_t> run_elevated(const std::string& program, const std::vector<std::string>& args,
                                        std::chrono::milliseconds) override {
    runs.push_back({program, args, false});
    if (declined) return sys_fail(win::kCancelled);
    return exit_code;
  }
  SysResult<std::uint32_t> run_elevated_file(const base::UniqueFd& file, const std::string& program,
                                             const std::vector<std::string>& args, std::chrono::milliseconds) override {
    runs.push_back({program, args, file.get() >= 0});
    if (declined) return sys_fail(win::kCancelled);
    return exit_code;
  }

  bool elevated = false;
  bool declined = false;
  std::optional<std::uint32_t> query_error;
  std::uint32_t exit_code = 0;
  struct Run {
    std::string program;
    std::vector<std::string> args;
    bool from_open_file = false;
  };
  std::vector<Run> runs;
};

}  // namespace platform
