// The program's wiring over the headless shell: the subsystems as corvane_desktop puts them
// together answer the front end's commands, and a line connected through them carries traffic
// until a disconnect gives the user's network settings back.
#include "app/program/services.h"

#include <future>
#include <sstream>

#include <gtest/gtest.h>

#include "app/exit.h"
#include "app/program/service_test_support.h"
#include "base/testing/connect_proxy.h"
#include "base/testing/loopback_http.h"
#include "engine/network_owner.h"
#include "engine/run_constants.h"
#include "engine/test_kernel.h"
#include "lines/connection_policy.h"
#include "lines/testing/connect_fixture.h"
#include "network/proxy_settings.h"
#include "platform/registry.h"
#include "platform/shell/headless_shell.h"

namespace program {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using nlohmann::json;
using platform::Hive;
using platform::RegValue;

class ProgramWiring : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!engine::probe_port_free({"127.0.0.1", engine::kMixedPort, false}))
      GTEST_SKIP() << "the client's port 18888 is taken on this machine";
    fs::create_directories(install_.root.path() / "run");
    // A shipped service that is not installed leaves every connection on a local kernel.
    testing::ship_service_components(install_.paths);
    registry_ = platform::make_file_registry(*install_.paths.platform_state_dir() / "registry");
    lines::process_policy_slot().replace(lines::Policy{});

    services_ = std::make_unique<ProgramServices>(install_.paths, "岚帆加速器");
    app::AppOptions options;
    options.err = &err_;
    options.fatal = [this](const std::string& text) { fatal_ = text; };
    options.describe = [] { return app::AppDescription{"com.corvane.app.7d41c2e9a05b8f3316ae", "岚帆加速器"}; };
    options.runtime = {.workers = 2, .blocking_threads = 4};
    auto built = app::Application::build(shell_, services_->view(), std::move(options));
    ASSERT_TRUE(built) << built.error().text;
    app_ = std::move(built->app);
    services_->register_commands(*app_);
    ASSERT_FALSE(shell_.fire_run_event(platform::shell::RunEvent::kReady));
    ASSERT_EQ(fatal_, "") << err_.str();
  }
  void TearDown() override {
    if (!app_) return;
    app::start_quit_app(app_->context());
    EXPECT_EQ(shell_.wait_for_exit(20s), 0);
    shell_.drain();
    app_.reset();
  }

  app::CommandResult call(const std::string& name, json args = json::object()) {
    auto settled = std::make_shared<std::promise<app::CommandResult>>();
    auto answer = settled->get_future();
    app_->dispatch(name, std::move(args), [settled](app::CommandResult r) { settled->set_value(std::move(r)); },
                   "main");
    if (answer.wait_for(60s) != std::future_status::ready) return base::fail("no answer");
    return answer.get();
  }
  std::vector<RegValue> proxy_values() {
    std::vector<RegValue> out;
    for (auto name : {"ProxyEnable", "ProxyServer", "ProxyOverride", "AutoConfigURL"})
      out.push_back(registry_->get_value(Hive::kCurrentUser, platform::kInternetSettingsKey, name)->value_or(RegValue{}));
    return out;
  }

  engine::testing::Install install_;
  std::unique_ptr<platform::RegistryStore> registry_;
  platform::shell::HeadlessShell shell_;
  std::ostringstream err_;
  std::string fatal_;
  std::unique_ptr<ProgramServices> services_;
  std::unique_ptr<app::Application> app_;
};

TEST_F(ProgramWiring, ConnectsALineAndGivesTheNetworkBackOnDisconnect) {
  for (auto [name, value] : {std::pair{"ProxyEnable", RegValue::dword(0)},
                             std::pair{"ProxyServer", RegValue::sz("corp.example:8080")},
                             std::pair{"ProxyOverride", RegValue::sz("<local>")},
                             std::pair{"AutoConfigURL", RegValue::sz("")}}) {
    ASSERT_TRUE(registry_->set_value(Hive::kCurrentUser, platform::kInternetSettingsKey, name, value));
  }
  const auto original = proxy_values();
  testsupport::LoopbackOrigin origin;
  testsupport::ConnectProxy line;
  lines::testing::store_account_lines(install_.paths, {{"a", lines::testing::ConnectHarness::http_line("Line a", line.port())}});

  // The settings and rule commands run on the installed kernel and the built-in lists.
  auto settings = call("advanced_load");
  ASSERT_TRUE(settings) << settings.error().text;
  EXPECT_EQ((*settings)["routeMode"], "rule");
  EXPECT_EQ((*settings)["lanPassword"], "");
  auto rules = call("connection_rules_state");
  ASSERT_TRUE(rules) << rules.error().text;
  EXPECT_EQ((*rules)["source"], "client");
  EXPECT_GT((*rules)["clientRuleCount"].get<int>(), 3000);
  // In rule mode loopback destinations go direct; global mode sends them through the line.
  auto global = call("advanced_select_route_mode", {{"mode", "global"}});
  ASSERT_TRUE(global) << global.error().text;

  auto connected = call("node_connect", {{"id", "a"}, {"systemProxy", true}});
  ASSERT_TRUE(connected) << connected.error().text;
  EXPECT_EQ(*connected, "pelk");
  auto state = network::read_registry_proxy_state(*registry_);
  ASSERT_TRUE(state);
  EXPECT_EQ(state->enabled, 1u);
  EXPECT_EQ(testsupport::get_through("127.0.0.1:18888", origin.url()), "origin");
  EXPECT_EQ(line.tunnels(), std::vector<std::string>{"127.0.0.1:" + std::to_string(origin.port())});
  auto current = call("node_current");
  ASSERT_TRUE(current) << current.error().text;
  // The kernel's own choice is reported for automatic selection only.
  EXPECT_TRUE(current->is_null()) << current->dump();
  auto report = call("connection_state");
  ASSERT_TRUE(report) << report.error().text;
  EXPECT_EQ((*report)["health"], "running");

  auto stopped = call("core_stop");
  ASSERT_TRUE(stopped) << stopped.error().text;
  EXPECT_EQ(proxy_values(), original);
  EXPECT_TRUE(engine::probe_port_free({"127.0.0.1", engine::kMixedPort, false}));
  auto runtime = call("core_runtime");
  ASSERT_TRUE(runtime);
  EXPECT_EQ((*runtime)["running"], false);
}

}  // namespace
}  // namespace program
