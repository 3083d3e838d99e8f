#pragma once
// System programs answered from a script: each name gets a result (or a start failure), and
// every call is recorded with its arguments.
#include <map>
#include <string>
#include <vector>

#include "platform/system_programs.h"

namespace platform {

class FakeSystemPrograms final : public SystemPrograms {
 public:
  base::Result<std::filesystem::path> locate(std::string_view windows_name) const override {
    return std::filesystem::path("/fake/system-programs") / std::string(windows_name);
  }
  base::Result<ProgramResult> run(std::string_view windows_name, const ProgramRun& run) override {
    calls.push_back({std::string(windows_name), run.args, run.time_limit});
    if (start_failures.contains(std::string(windows_name)))
      return base::fail(fmt_start_failure(windows_name));
    auto it = results.find(std::string(windows_name));
    if (it == results.end()) return ProgramResult{0, false, {}, {}, false};
    return it->second;
  }
  base::Status start(std::string_view windows_name, const ProgramRun& run) override {
    calls.push_back({std::string(windows_name), run.args, run.time_limit});
    if (start_failures.contains(std::string(windows_name))) return base::fail(fmt_start_failure(windows_name));
    return {};
  }

  struct Call {
    std::string program;
    std::vector<std::string> args;
    std::chrono::milliseconds time_limit;
  };
  std::vector<Call> calls;
  std::map<std::string, ProgramResult> results;
  std::map<std::string, bool> start_failures;

 private:
  static std::string fmt_start_failure(std::string_view name) {
    return "cannot start " + std::string(name) + ": No such file or directory";
  }
};

// Records the links it is asked to open.
class FakeLinkLauncher final : public LinkLauncher {
 public:
  base::Status open_https(std::string_view url) override {
    opened.emplace_back(url);
    if (fail) return base::fail("cannot start the browser");
    return {};
  }
  std::vector<std::string> opened;
  bool fail = false;
};

}  // namespace platform
