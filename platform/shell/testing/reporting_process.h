#pragma once
// A program under test whose standard output carries "REPORT {json}" lines: the shell fixture and
// the tray test program report what reached their pages this way. The program is ended with
// SIGTERM (then SIGKILL) when the object goes. Its standard error goes to `stderr_file` when one
// is named, and is shared with the test otherwise.
#include <sys/types.h>

#include <chrono>
#include <functional>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

namespace platform::shell::testing {

class ReportingProcess {
 public:
  ReportingProcess(const std::string& program, const std::vector<std::string>& args,
                   const std::vector<std::pair<std::string, std::string>>& env,
                   std::chrono::milliseconds stop_limit, const std::string& stderr_file = {});
  ~ReportingProcess();
  ReportingProcess(const ReportingProcess&) = delete;
  ReportingProcess& operator=(const ReportingProcess&) = delete;

  // Waits for a report that satisfies `match`; every report read meanwhile is kept.
  std::optional<nlohmann::json> wait_for(const std::function<bool(const nlohmann::json&)>& match,
                                         std::chrono::milliseconds timeout);
  // The report whose "step" is `name`.
  std::optional<nlohmann::json> step(const std::string& name, std::chrono::milliseconds timeout);
  // Reads what is left to read, for at most `timeout`.
  void read_rest(std::chrono::milliseconds timeout);
  // Exit status once the program ends by itself, or none after `timeout`.
  std::optional<int> wait_exit(std::chrono::milliseconds timeout);

  const std::vector<nlohmann::json>& reports() const { return reports_; }

 private:
  bool read_some(std::chrono::milliseconds timeout);
  void print_stacks() const;

  pid_t pid_ = -1;
  int fd_ = -1;
  std::chrono::milliseconds stop_limit_;
  std::string buffer_;
  std::vector<nlohmann::json> reports_;
};

}  // namespace platform::shell::testing
