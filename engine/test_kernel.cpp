#include "engine/test_kernel.h"

#include <thread>

#include "storage/atomic_file.h"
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
  (void)storage::write_file_atomic(file, faults.dump());
  return {{"PELK_STANDIN_CONTROL", file.string()}};
}

RunningKernel::RunningKernel(const nlohmann::json& faults) {
  auto prepared = prepare_runtime_config(good_config(free_port()).dump());
  if (!prepared) return;
  runtime = *prepared;
  auto launch = prepare_kernel_launch(install.paths);
  if (!launch) return;
  base::ProcessOptions o;
  o.executable = launch->executable.string();
  o.executable_fd = launch->executable_file->get();
  o.args = build_kernel_args(false, "-", launch->work_dir);
  o.working_dir = launch->work_dir.string();
  // Always pointed at a fault file, so a test can script the running kernel later.
  o.env_add = install.control(faults.is_null() ? nlohmann::json::object() : faults);
  o.stdin_mode = base::StreamMode::kPipe;
  o.stdout_mode = base::StreamMode::kNull;
  o.stderr_mode = base::StreamMode::kNull;
  auto spawned = base::Child::spawn(o);
  if (!spawned) return;
  child.emplace(std::move(*spawned));
  (void)child->write_stdin(runtime.text);
  child->close_stdin();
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
