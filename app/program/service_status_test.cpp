// The background service's status commands on the program as wired, against the service
// stand-in installed and removed by its own installer and uninstaller.
#include <signal.h>
#include <stdlib.h>

#include <fstream>
#include <future>
#include <sstream>

#include <gtest/gtest.h>

#include "app/commands_service.h"
#include "app/exit.h"
#include "app/program/service_test_support.h"
#include "app/program/services.h"
#include "app/program/testing/wired_program.h"
#include "operator/constants.h"
#include "operator/request_pipeline.h"
#include "base/process.h"
#include "engine/service_ipc/constants.h"
#include "engine/service_ipc/inspection.h"
#include "engine/test_kernel.h"
#include "lines/connection_policy.h"
#include "lines/testing/connect_fixture.h"
#include "platform/shell/headless_shell.h"

namespace program {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using nlohmann::json;

class ProgramServiceStatus : public testing::WiredProgram {
 protected:
  void SetUp() override {
    base::ignore_sigpipe();
    install_client();
    ::setenv("PELK_SERVICE_STANDIN_CONTROL", (install_.root.path() / "control.json").c_str(), 1);
    ASSERT_TRUE(start());
  }
  void TearDown() override {
    run_component("pelk-service-uninstall.exe", {});
    ::unsetenv("PELK_SERVICE_STANDIN_CONTROL");
    quit();
  }

  bool run_component(const std::string& name, std::vector<std::string> args) {
    base::ProcessOptions options;
    options.executable = (install_.root.path() / "resources" / "windows-tun" / name).string();
    options.args = std::move(args);
    auto ran = base::run_process(options);
    return ran && ran->success();
  }
  bool install() {
    return run_component("pelk-service-install.exe",
                         engine::service_ipc::installer_arguments({{{"pelk.exe", install_.kernel()}}, false, std::nullopt, "p"}));
  }
  void script(const json& faults) {
    auto temp = install_.root.path() / "control.tmp";
    std::ofstream(temp) << faults.dump();
    fs::rename(temp, install_.root.path() / "control.json");
  }
  static json status(const std::string& state, bool ready) {
    return json{{"state", state},
                {"packaged", true},
                {"ready", ready},
                {"running", false},
                {"needsApproval", !ready},
                {"switchProtection", false},
                {"message", ready ? "后台服务已就绪" : "请安装或更新后台服务"}};
  }
};

TEST_F(ProgramServiceStatus, StartupAnswersTheCachedStatusAndTheTunCommandInspectsAgain) {
  auto first = call("startup_service_status");
  ASSERT_TRUE(first) << first.error().text;
  EXPECT_EQ(*first, status("notInstalled", false));

  ASSERT_TRUE(install());
  // Nothing ages the cache: start-up's answer stays until the status is asked for afresh.
  EXPECT_EQ(*call("startup_service_status"), status("notInstalled", false));
  auto fresh = call("tun_service_status");
  ASSERT_TRUE(fresh) << fresh.error().text;
  EXPECT_EQ(*fresh, status("ready", true));
  EXPECT_EQ(*call("startup_service_status"), status("ready", true));

  // Connecting reads the same status: a ready service hosts the kernel, which needs a signed-in
  // account.
  lines::testing::store_account_lines(install_.paths, {{"a", lines::testing::ConnectHarness::http_line("Line a", 9)}});
  auto connected = call("node_connect", {{"id", "a"}});
  ASSERT_FALSE(connected);
  EXPECT_NE(connected.error().text.find(op::kSignInFirst), std::string::npos) << connected.error().text;

  script({{"build_version", "2.7.7"}});
  EXPECT_EQ(*call("tun_service_status"), status("needsUpdate", false));
  // A service that takes the request and closes without an answer: its outcome does not rest on
  // how long the link waits, which a loaded machine would decide.
  script({{"close", {"/magic"}}});
  EXPECT_EQ(*call("tun_service_status"), status("unavailable", false));
  script(json::object());

  ASSERT_TRUE(run_component("pelk-service-uninstall.exe", {}));
  EXPECT_EQ(*call("tun_service_status"), status("notInstalled", false));
  EXPECT_EQ(*call("startup_service_status"), status("notInstalled", false));
}

}  // namespace
}  // namespace program
