#include "engine/test_kernel.h"

#include <unistd.h>

#include <stdexcept>
#include <thread>

#include <fmt/core.h>

#include "base/atomic_file.h"
#include "base/testing/test_ports.h"
#include "engine/kernel_files.h"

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
  (void)base::write_file_atomic(file, faults.dump());
  return {{"PELK_STANDIN_CONTROL", file.string()}};
}

namespace {

constexpr int kLaunchAttempts = 5;
constexpr auto kStartLimit = 20s;

}  // namespace

RunningKernel::RunningKernel(const nlohmann::json& faults) {
  for (int attempt = 1; attempt <= kLaunchAttempts; ++attempt) {
    if (start_once(faults)) return;
  }
  throw std::runtime_error("the kernel found its ports taken on every start:\n" + log());
}

RunningKernel::~RunningKernel() {
  child.reset();  // kills and reaps it, which ends its output
  if (reader_.joinable()) reader_.join();
}

std::string RunningKernel::log() const {
  std::lock_guard lock(log_mutex_);
  return log_;
}

// Starts the kernel once; false when its own log says a port it was given is taken.
bool RunningKernel::start_once(const nlohmann::json& faults) {
  child.reset();
  if (reader_.joinable()) reader_.join();
  {
    std::lock_guard lock(log_mutex_);
    log_.clear();
  }
  auto prepared = prepare_runtime_config(good_config(free_port()).dump());
  if (!prepared) return true;
  runtime = *prepared;
  // The controller port the client picks is one of the ephemeral range, where parallel test runs'
  // own connections can take it before the kernel binds it; tests move it to one of theirs.
  auto document = nlohmann::json::parse(runtime.text);
  runtime.endpoint.address = fmt::format("127.0.0.1:{}", free_port());
  document["external-controller"] = runtime.endpoint.address;
  runtime.text = document.dump(2);
  auto launch = prepare_kernel_launch(install.paths);
  if (!launch) return true;
  base::ProcessOptions o;
  o.executable = launch->executable.string();
  o.executable_fd = launch->executable_file->get();
  o.args = build_kernel_args(false, "-", launch->work_dir);
  o.working_dir = launch->work_dir.string();
  // Always pointed at a fault file, so a test can script the running kernel later.
  o.env_add = install.control(faults.is_null() ? nlohmann::json::object() : faults);
  o.stdin_mode = base::StreamMode::kPipe;
  o.stdout_mode = base::StreamMode::kPipe;
  o.stderr_mode = base::StreamMode::kNull;
  auto spawned = base::Child::spawn(o);
  if (!spawned) return true;
  child.emplace(std::move(*spawned));
  reader_ = std::thread([this, out = child->take(base::Child::Stream::kOut)] {
    char buffer[4096];
    for (;;) {
      const ssize_t n = ::read(out.get(), buffer, sizeof buffer);
      if (n <= 0) return;
      std::lock_guard lock(log_mutex_);
      log_.append(buffer, static_cast<std::size_t>(n));
    }
  });
  (void)child->write_stdin(runtime.text);
  child->close_stdin();

  const bool controller = !faults.is_object() ||
                          (!faults.contains("controller_delay_ms") && !faults.contains("controller_refuse"));
  const std::string controller_up = fmt::format("RESTful API listening at: {}", runtime.endpoint.address);
  const auto end = std::chrono::steady_clock::now() + kStartLimit;
  while (std::chrono::steady_clock::now() < end) {
    (void)child->wait_for(0ms);
    const bool ended = !child->running();  // read before the log, so no line is missed
    const std::string text = log();
    if (text.find("server error: listen tcp") != std::string::npos ||
        text.find("External controller listen error: listen tcp") != std::string::npos)
      return false;
    const bool inbounds = text.find("Initial configuration complete") != std::string::npos;
    if (inbounds && (!controller || text.find(controller_up) != std::string::npos)) return true;
    if (ended) return true;  // a start the faults made fail: the test reads the outcome
    std::this_thread::sleep_for(10ms);
  }
  return true;  // slow beyond reason: ready() reports it
}

bool RunningKernel::ready(std::chrono::milliseconds limit) {
  auto deadline = std::chrono::steady_clock::now() + limit;
  while (std::chrono::steady_clock::now() < deadline) {
    if (controller_request(runtime.endpoint, "/version", false)) return true;
    std::this_thread::sleep_for(20ms);
  }
  return false;
}

}  // namespace engine::testing
