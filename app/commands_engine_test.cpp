#include "app/commands_engine.h"

#include <future>

#include <gtest/gtest.h>

#include "engine/kernel_commands.h"
#include "engine/page_config.h"
#include "engine/test_kernel.h"
#include "platform/shell/headless_shell.h"

namespace app {
namespace {

using namespace std::chrono_literals;
using nlohmann::json;

class EngineCommandsTest : public ::testing::Test {
 protected:
  EngineCommandsTest() {
    session_.hold().token() = "token";
    // The kernel reads the control file at each test, so a test can script it later.
    engine::ConfigTestOptions options;
    options.env_add = install_.control(json::object());
    register_engine_commands(dispatcher_, EngineCommandDeps{runtime_, engine_, service_, install_.paths, session_,
                                                            std::move(options), engine::testing::kTestMixedPort});
  }

  CommandResult call(const std::string& name, json args = json::object()) {
    std::promise<CommandResult> settled;
    auto fut = settled.get_future();
    Invocation inv{name, std::move(args), "main", [&settled](CommandResult r) { settled.set_value(std::move(r)); }};
    if (!dispatcher_.dispatch_command(std::move(inv))) return base::fail("not found");
    if (fut.wait_for(30s) != std::future_status::ready) return base::fail("timed out");
    return fut.get();
  }

  engine::testing::Install install_;
  engine::Runtime engine_;
  tun_service::Runtime service_;
  op::Session session_;
  platform::shell::HeadlessShell shell_;
  base::Runtime runtime_{base::Runtime::Options{.workers = 2, .blocking_threads = 2}};
  Dispatcher dispatcher_{shell_, runtime_};
};

TEST_F(EngineCommandsTest, VersionsAndRuntime) {
  auto versions = call("core_versions");
  ASSERT_TRUE(versions) << versions.error().text;
  ASSERT_TRUE(versions->is_array());
  EXPECT_EQ((*versions)[0]["id"], "pelk");
  EXPECT_EQ(call("core_runtime"),
            json::parse(R"({"running":false,"engine":null,"exitCode":null,"mode":null,"tun":false,"serviceHosted":false,"restarted":false})"));
}

TEST_F(EngineCommandsTest, CheckSaveAndLoadThroughTheBridge) {
  if (!std::filesystem::exists(install_.kernel())) GTEST_SKIP() << "no kernel in this build";
  const std::string good = engine::testing::good_config().dump();
  EXPECT_EQ(call("core_check", {{"engine", "mihomo"}, {"config", good}}), json(nullptr));
  EXPECT_EQ(call("core_check", {{"engine", "pelk"}, {"config", engine::testing::bad_config().dump()}}).error().text,
            "配置校验失败，请检查线路参数");
  EXPECT_FALSE(call("core_check", {{"engine", "clash"}, {"config", good}}));
  EXPECT_EQ(call("core_config_save", {{"engine", "sing-box"}, {"config", good}}), json(nullptr));
  EXPECT_EQ(call("core_config_load", {{"engine", "pelk"}}), json(""));
}

// The page's configuration is refused before the kernel tests it: a kernel told to refuse every
// test would have answered with its own refusal. Nothing is saved.
TEST_F(EngineCommandsTest, APageConfigurationListeningBeyondTheClientsPortIsNeitherTestedNorSaved) {
  if (!std::filesystem::exists(install_.kernel())) GTEST_SKIP() << "no kernel in this build";
  const json good = engine::testing::good_config();
  ASSERT_EQ(call("core_config_save", {{"engine", "pelk"}, {"config", good.dump()}}), json(nullptr));
  engine::KernelCommandEnv env{engine_, install_.paths, session_};
  const auto saved = engine::load_saved_kernel_config(env);
  ASSERT_TRUE(saved) << saved.error().text;

  const std::vector<std::pair<std::string, json>> forms = {
      {"allow-lan", {{"allow-lan", true}}},
      {"listeners", {{"listeners", {{{"name", "lan"}, {"type", "socks"}, {"port", 7777}, {"listen", "0.0.0.0"}}}}}},
      {"mixed-port", {{"mixed-port", 7890}}},
      {"tun.enable", {{"tun", {{"enable", true}}}}},
      {"dns.listen", {{"dns", {{"enable", true}, {"listen", "0.0.0.0:53"}}}}},
      {"external-ui", {{"external-ui", "/tmp/ui"}}},
  };
  (void)install_.control({{"test_fail", "the kernel was asked"}});
  for (const auto& [key, extra] : forms) {
    SCOPED_TRACE(key);
    json config = good;
    config.update(extra);
    for (const char* command : {"core_check", "core_config_save"}) {
      auto refused = call(command, {{"engine", "pelk"}, {"config", config.dump()}});
      ASSERT_FALSE(refused) << command;
      EXPECT_EQ(refused.error().text, engine::page_config_refusal(key)) << command;
    }
  }
  EXPECT_EQ(engine::load_saved_kernel_config(env).value(), *saved);
  // The kernel was scripted to refuse: the same configuration without the listener reaches it.
  EXPECT_EQ(call("core_check", {{"engine", "pelk"}, {"config", good.dump()}}).error().text,
            "配置校验失败，请检查线路参数");
}

}  // namespace
}  // namespace app
