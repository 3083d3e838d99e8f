#pragma once
// Test set-up shared by the engine tests: an install and a data directory under a temporary root
// with the built stand-in kernel in `resources/cores`, configurations it accepts or refuses, and
// a kernel started in run mode with its controller on a fresh loopback port.
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include <nlohmann/json.hpp>

#include "base/process.h"
#include "engine/controller.h"
#include "engine/kernel_config.h"
#include "engine/runtime_config.h"
#include "platform/fakes/paths_fake.h"
#include "platform/fakes/temp_dir.h"

namespace engine::testing {

using namespace std::chrono_literals;

// How long a test lets a peer that does answer take: a loaded machine (sanitizer builds, many
// suites at once) has taken seconds for one exchange on the loopback, so a test that waits for an
// answer waits far longer than that. Tests whose peer stays silent on purpose keep short limits.
inline constexpr std::chrono::milliseconds kPatientLimit = 60s;
// The controller limits of a kernel that answers.
inline constexpr ControllerLimits kPatientControllerLimits{
    .request = kPatientLimit, .select = kPatientLimit, .upload = kPatientLimit, .tun_patch = kPatientLimit};

// The kernel built with this tree; empty when the build has none.
std::filesystem::path built_kernel();

// The inbound of the test configurations, apart from the client's own port.
inline constexpr std::uint16_t kTestMixedPort = 17890;
// A configuration the stand-in accepts (a select group CORVANE over one http line with
// credentials); `mixed_port` is its inbound.
nlohmann::json good_config(std::uint16_t mixed_port = kTestMixedPort);
// One it refuses (a group naming a line that does not exist).
nlohmann::json bad_config();

// A loopback port that was free a moment ago, below the ephemeral range and never the same number
// twice in one process (see base/testing/test_ports.h).
std::uint16_t free_port();

struct Install {
  Install();
  platform::TempDir root;
  platform::FakePaths paths{root.path()};
  std::filesystem::path kernel() const { return root.path() / "resources" / "cores" / "pelk.exe"; }
  std::filesystem::path work_dir() const { return root.path() / "data" / "cores" / "pelk.exe"; }
  // Writes the stand-in's fault file and answers the environment that points the kernel at it.
  std::vector<std::pair<std::string, std::string>> control(const nlohmann::json& faults) const;
};

// The kernel in run mode, fed its runtime configuration; killed with the object. The object is
// made only once the kernel's own log says every listener and the controller are bound: a port
// that someone else took after it was picked makes the kernel fail its start, and then it is
// launched again with new ports (`config` is asked afresh for each launch). Its endpoint carries
// kPatientControllerLimits.
struct RunningKernel {
  // How far the start is confirmed: a test of a controller that opens late confirms only the
  // inbounds, and reads `controller_port_taken()` if its controller never answers.
  enum class Until { kControllerListens, kInboundsOpen };
  explicit RunningKernel(const nlohmann::json& faults = nullptr,
                         const std::function<nlohmann::json()>& config = {},
                         Until until = Until::kControllerListens);
  ~RunningKernel();
  RunningKernel(const RunningKernel&) = delete;
  RunningKernel& operator=(const RunningKernel&) = delete;
  bool ready(std::chrono::milliseconds limit = kPatientLimit);
  // What the kernel has written to its output so far.
  std::string output() const;
  bool controller_port_taken() const;
  Install install;
  RuntimeConfig runtime;
  std::optional<base::Child> child;

 private:
  struct Log;
  std::shared_ptr<Log> log_;
};

}  // namespace engine::testing
