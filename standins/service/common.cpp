#include "standins/service/common.h"

#include <signal.h>

#include <cstdlib>
#include <fstream>
#include <sstream>
#include <thread>

#include "base/process_table.h"
#include "engine/service_ipc/constants.h"

namespace pelk_service {

base::Result<std::filesystem::path> install_root(const platform::Paths& paths) {
  auto state = TRY(paths.platform_state_dir());
  return state / "pelk-service";
}

std::unique_ptr<platform::ServiceManager> service_manager(const platform::Paths& paths) {
  auto state = paths.platform_state_dir();
  return platform::make_file_service_manager((state ? *state : std::filesystem::path("/nonexistent")) / "services.json");
}

nlohmann::json control() {
  const char* file = std::getenv(kControlEnv);
  if (file == nullptr) return nlohmann::json::object();
  std::ifstream in(file);
  if (!in) return nlohmann::json::object();
  std::stringstream text;
  text << in.rdbuf();
  auto doc = nlohmann::json::parse(text.str(), nullptr, false);
  return doc.is_object() ? doc : nlohmann::json::object();
}

void log_command(const char* program, int argc, char** argv) {
  auto faults = control();
  if (!faults.contains("command_log") || !faults["command_log"].is_string()) return;
  nlohmann::json args = nlohmann::json::array();
  for (int i = 1; i < argc; ++i) args.push_back(argv[i]);
  std::ofstream out(faults["command_log"].get<std::string>(), std::ios::app);
  out << nlohmann::json{{"program", program}, {"args", args}}.dump() << "\n";
}

namespace {
// The service was started as a daemon: its zombie is reaped by whoever adopted it, maybe late.
bool alive(pid_t pid) { return !base::process_ended(pid); }
}  // namespace

base::Status stop_running_service(platform::ServiceManager& services, std::chrono::milliseconds grace) {
  const std::string name = engine::service_ipc::service_name();
  auto status = services.query_status(name);
  if (!status) return {};
  if (status->state != platform::ServiceState::kRunning || status->process_id == 0) return {};
  auto pid = static_cast<pid_t>(status->process_id);
  ::kill(pid, SIGTERM);
  auto deadline = std::chrono::steady_clock::now() + grace;
  while (alive(pid) && std::chrono::steady_clock::now() < deadline) std::this_thread::sleep_for(std::chrono::milliseconds(20));
  if (alive(pid)) {
    ::kill(pid, SIGKILL);
    for (int i = 0; i < 250 && alive(pid); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  if (alive(pid)) return base::fail("the service process did not end");
  (void)services.set_status(name, platform::ServiceStatus{platform::ServiceState::kStopped, 0, 0});
  return {};
}

}  // namespace pelk_service
