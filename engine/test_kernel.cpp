#include "engine/test_kernel.h"

#include <poll.h>
#include <unistd.h>

#include <mutex>
#include <stdexcept>
#include <string_view>
#include <thread>

#include <fmt/format.h>

#include "base/testing/test_ports.h"
#include "engine/kernel_files.h"
#include "storage/atomic_file.h"

namespace engine::testing {

std::filesystem::path built_kernel() { return PELK_BINARY; }

nlohmann::json good_config(std::uint16_t mixed_port) {
  return {
      {"mixed-port", mixed_port},
      {"proxies",
       {{{"name", "line-a"}, {"type", "http"}, {"server", "127.0.0.1"}, {"port", 9},
         {"username", "line-user"}, {"password", "line-pass"}}}},
      {"proxy-groups", {{{"name", "CORVANE"}, {"type", "select"}, {"proxies", {"line-a", "DIRECT"}}}}},
      {"rules", {"MATCH,CORVANE"}},
  };
}

nlohmann::json bad_config() {
  auto c = good_config();
  c["proxy-groups"][0]["proxies"] = {"ghost"};
  return c;
}

std::uint16_t free_port() { return testsupport::unused_loopback_port(); }

Install::Install() {
  std::filesystem::create_directories(kernel().parent_path());
  if (!built_kernel().empty() && std::filesystem::exists(built_kernel()))
    std::filesystem::copy_file(built_kernel(), kernel());
}

std::vector<std::pair<std::string, std::string>> Install::control(const nlohmann::json& faults) const {
  auto file = root.path() / "control.json";
  (void)storage::write_file_atomic(file, faults.dump());
  return {{"PELK_STANDIN_CONTROL", file.string()}};
}

// The kernel's standard output and error, drained by a thread of their own so a chatty kernel
// never blocks on a full pipe.
struct RunningKernel::Log {
  mutable std::mutex mutex;
  std::string text;
  std::thread reader;

  void start(base::UniqueFd out, base::UniqueFd err) {
    reader = std::thread([this, out = std::move(out), err = std::move(err)] {
      pollfd fds[2] = {{out.get(), POLLIN, 0}, {err.get(), POLLIN, 0}};
      int open = 2;
      char buf[4096];
      while (open > 0 && ::poll(fds, 2, -1) > 0) {
        for (auto& f : fds) {
          if (f.fd < 0 || f.revents == 0) continue;
          const auto n = ::read(f.fd, buf, sizeof buf);
          if (n <= 0) {
            f.fd = -1;
            --open;
            continue;
          }
          std::lock_guard lock(mutex);
          text.append(buf, static_cast<std::size_t>(n));
        }
      }
    });
  }
  std::string snapshot() const {
    std::lock_guard lock(mutex);
    return text;
  }
  ~Log() {
    if (reader.joinable()) reader.join();
  }
};

namespace {

constexpr int kLaunchAttempts = 5;
constexpr auto kStartLimit = kPatientLimit;

enum class Start { kUp, kPortTaken, kEnded, kTimedOut };

// Reads the kernel's own account of its start: every inbound is opened (or failed) before
// "Initial configuration complete", and the controller says where it listens.
constexpr std::string_view kControllerTaken = "External controller listen error: listen tcp";

Start confirm_start(base::Child& child, const std::function<std::string()>& log, const std::string& controller,
                    bool wait_for_controller) {
  const std::string controller_up = "RESTful API listening at: " + controller;
  const auto end = std::chrono::steady_clock::now() + kStartLimit;
  for (;;) {
    auto exited = child.wait_for(0ms);  // before the log, so no line is missed
    const bool ended = exited && exited->has_value();
    const std::string text = log();
    if (text.find("server error: listen tcp") != std::string::npos ||
        text.find(kControllerTaken) != std::string::npos)
      return Start::kPortTaken;
    if (text.find("Initial configuration complete") != std::string::npos &&
        (!wait_for_controller || text.find(controller_up) != std::string::npos))
      return Start::kUp;
    if (ended) return Start::kEnded;
    if (std::chrono::steady_clock::now() > end) return Start::kTimedOut;
    std::this_thread::sleep_for(10ms);
  }
}

}  // namespace

RunningKernel::RunningKernel(const nlohmann::json& faults, const std::function<nlohmann::json()>& config,
                             Until until) {
  auto launch = prepare_kernel_launch(install.paths);
  if (!launch) throw std::runtime_error("no kernel to launch: " + launch.error().text);
  for (int attempt = 1;; ++attempt) {
    auto prepared = prepare_runtime_config((config ? config() : good_config(free_port())).dump());
    if (!prepared) throw std::runtime_error("runtime configuration: " + prepared.error().text);
    runtime = *prepared;
    runtime.endpoint.limits = kPatientControllerLimits;
    base::ProcessOptions o;
    o.executable = launch->executable.string();
    o.executable_fd = launch->executable_file->get();
    o.args = build_kernel_args(false, "-", launch->work_dir);
    o.working_dir = launch->work_dir.string();
    // Always pointed at a fault file, so a test can script the running kernel later.
    o.env_add = install.control(faults.is_null() ? nlohmann::json::object() : faults);
    o.stdin_mode = base::StreamMode::kPipe;
    // A launch that lost its ports is ended before the next starts (its reader with it).
    child.reset();
    log_.reset();
    auto spawned = base::Child::spawn(o);
    if (!spawned) throw std::runtime_error("kernel spawn: " + spawned.error().text);
    log_ = std::make_shared<Log>();
    child.emplace(std::move(*spawned));
    log_->start(child->take(base::Child::Stream::kOut), child->take(base::Child::Stream::kErr));
    (void)child->write_stdin(runtime.text);
    child->close_stdin();
    switch (confirm_start(*child, [this] { return output(); }, runtime.endpoint.address,
                          until == Until::kControllerListens)) {
      case Start::kUp:
        return;
      case Start::kPortTaken:
        if (attempt < kLaunchAttempts) continue;
        throw std::runtime_error("the kernel found its ports taken on every start:\n" + output());
      case Start::kEnded:
        throw std::runtime_error("the kernel ended during its start:\n" + output());
      case Start::kTimedOut:
        throw std::runtime_error("the kernel did not come up:\n" + output());
    }
  }
}

RunningKernel::~RunningKernel() {
  // The reader ends at the end of the kernel's output, that is once the kernel is gone.
  child.reset();
  log_.reset();
}

std::string RunningKernel::output() const { return log_ ? log_->snapshot() : std::string(); }

bool RunningKernel::controller_port_taken() const { return output().find(kControllerTaken) != std::string::npos; }

bool RunningKernel::ready(std::chrono::milliseconds limit) {
  auto deadline = std::chrono::steady_clock::now() + limit;
  while (std::chrono::steady_clock::now() < deadline) {
    if (controller_request(runtime.endpoint, "/version", false)) return true;
    std::this_thread::sleep_for(20ms);
  }
  return false;
}

}  // namespace engine::testing
