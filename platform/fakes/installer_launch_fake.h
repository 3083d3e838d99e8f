#pragma once
// An installer launch that records what it was asked and ends nothing: the end of the process is
// recorded instead. Starts are refused, accepted, or passed to a real launch (the stand-in).
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "platform/installer_launch.h"

namespace platform {

class FakeInstallerLaunch final : public InstallerLaunch {
 public:
  struct Start {
    std::filesystem::path program;
    std::string parameters;
  };

  explicit FakeInstallerLaunch(InstallerLaunch* real = nullptr) : real_(real) {}

  std::vector<std::string> own_arguments() const override { return arguments; }
  std::optional<std::string> system_root() const override { return root; }
  base::Status start(const std::filesystem::path& program, const std::string& parameters) override {
    {
      std::lock_guard lock(lock_);
      starts_.push_back({program, parameters});
    }
    if (refuse) return base::fail(std::string("The system cannot find the file specified."));
    if (real_ != nullptr) return real_->start(program, parameters);
    return {};
  }
  void end_process(int code) override {
    std::lock_guard lock(lock_);
    exit_code_ = code;
  }

  std::vector<Start> starts() const {
    std::lock_guard lock(lock_);
    return starts_;
  }
  std::optional<int> exit_code() const {
    std::lock_guard lock(lock_);
    return exit_code_;
  }

  std::vector<std::string> arguments;
  std::optional<std::string> root;
  bool refuse = false;

 private:
  InstallerLaunch* real_;
  mutable std::mutex lock_;
  std::vector<Start> starts_;
  std::optional<int> exit_code_;
};

}  // namespace platform
