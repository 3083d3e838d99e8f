#pragma once
// The one set-up of the tests on the program as wired: an installed client (the kernel stand-in
// and the background service's components beside it), the client's port held for the test where
// it connects, the program built on its own ProgramServices over the headless shell, commands as
// the page sends them, and the quit that stops whatever the program started.
#include <chrono>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "app/program/service_test_support.h"
#include "app/program/services.h"
#include "app/program/testing/program_run.h"
#include "base/testing/test_ports.h"
#include "engine/controller.h"
#include "engine/engine_state.h"
#include "engine/run_constants.h"
#include "engine/test_kernel.h"
#include "lines/connection_policy.h"
#include "operator/constants.h"
#include "platform/shell/headless_shell.h"

namespace program::testing {

// The kernel's group "CORVANE" as the running kernel's controller reports it, or the error text.
inline nlohmann::json kernel_group(app::Application& app) {
  auto& ctx = app.context();
  auto endpoint = engine::kernel_controller(ctx.state.get<engine::Runtime>(), ctx.state.get<tun_service::Runtime>());
  if (!endpoint) return nlohmann::json(endpoint.error().text);
  auto proxies = engine::controller_request(*endpoint, "/proxies", false);
  if (!proxies) return nlohmann::json(proxies.error().text);
  return (*proxies)["proxies"]["CORVANE"];
}

class WiredProgram : public ::testing::Test {
 protected:
  explicit WiredProgram(std::vector<std::string> windows = {platform::shell::kMainWindow})
      : shell_(std::make_unique<platform::shell::HeadlessShell>(std::move(windows))) {}

  void TearDown() override { quit(); }

  // Holds the client's port against the other tests until this test's program is gone.
  void lease_client_port() {
    if (!client_port_) client_port_.emplace(engine::kMixedPort);
  }
  // Leases the port; false when another program still keeps it after a wait.
  [[nodiscard]] bool hold_client_port() {
    lease_client_port();
    return client_port_->free_within(std::chrono::seconds(10));
  }

  // What every wiring test starts from: the run folder, the service components shipped beside the
  // kernel (not installed, so connections stay on a local kernel) and no connection policy loaded.
  void install_client() {
    std::filesystem::create_directories(install_.root.path() / "run");
    ship_service_components(install_.paths);
    lines::process_policy_slot().replace(lines::Policy{});
  }

  // The program's services against `target`, to be set up further before start().
  ProgramServices& make_services(OperatorTarget target = {std::string(op::kDefaultApiOrigin), std::nullopt}) {
    services_ = std::make_unique<ProgramServices>(install_.paths, "岚帆加速器", std::move(target));
    return *services_;
  }

  // Starts the program on the services made last (the default ones when none were made).
  ::testing::AssertionResult start(std::size_t blocking_threads = 4) {
    if (!services_) make_services();
    return start_program(*shell_, *services_, app_, log_, blocking_threads);
  }

  // Quits the program as the user does; nothing when it is not running.
  void quit() { quit_program(*shell_, app_); }

  // The user starts the client again on this installation: a new shell and new services.
  ::testing::AssertionResult restart(OperatorTarget target = {std::string(op::kDefaultApiOrigin), std::nullopt}) {
    quit();
    shell_ = std::make_unique<platform::shell::HeadlessShell>();
    make_services(std::move(target));
    return start();
  }

  app::CommandResult call(const std::string& name, nlohmann::json args = nlohmann::json::object(),
                          const std::string& window = "main") {
    return await_answer(dispatch_command(*app_, name, std::move(args), window), patience_);
  }
  app::CommandResult account(const std::string& action, nlohmann::json payload = nlohmann::json::object()) {
    return call("account_request", nlohmann::json{{"action", action}, {"payload", std::move(payload)}});
  }

  // First member, so it is the last to go: the port stays this test's until the program is gone.
  std::optional<testsupport::PortLease> client_port_;
  engine::testing::Install install_;
  std::unique_ptr<platform::shell::HeadlessShell> shell_;
  ProgramLog log_;
  std::unique_ptr<ProgramServices> services_;
  std::unique_ptr<app::Application> app_;
  // How long a command may take before the test counts it unanswered.
  std::chrono::seconds patience_{60};
};

}  // namespace program::testing
