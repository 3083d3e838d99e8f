#include "app/commands_settings.h"

#include <future>

#include <gtest/gtest.h>

#include "platform/fakes/paths_fake.h"
#include "platform/fakes/temp_dir.h"
#include "platform/shell/headless_shell.h"
#include "settings/advanced_store.h"
#include "platform/resident_memory.h"

namespace app {
namespace {

using namespace std::chrono_literals;
using nlohmann::json;

struct FixedPolicy final : settings::PolicySource {
  base::Result<settings::ModePolicy> current() override { return settings::ModePolicy{"", "direct", true}; }
};

// No kernel is installed: every change beyond DNS is refused.
struct NoKernel final : settings::KernelCheckEnv {
  base::Result<std::string> placeholder_config() override { return std::string("{}"); }
  base::Result<std::string> local_split_config(const std::string& c, const settings::Settings&) override { return c; }
  base::Result<settings::KernelLaunch> prepare_kernel_launch() override { return base::fail("pelk 内核尚未安装"); }
  base::Status validate_kernel_config(const std::filesystem::path&, const std::filesystem::path&,
                                      const std::string&) override {
    return {};
  }
  base::Result<std::string> apply_tun_section(const std::string& c, const settings::Settings&) override { return c; }
};

class SettingsCommandsTest : public ::testing::Test {
 protected:
  SettingsCommandsTest() {
    register_settings_commands(dispatcher_, SettingsCommandDeps{runtime_, paths_, gate_, engine_state_, policy_,
                                                                kernel_, *memory_});
  }

  std::future<CommandResult> start(const std::string& name, json args = json::object()) {
    auto settled = std::make_shared<std::promise<CommandResult>>();
    auto fut = settled->get_future();
    Invocation inv{name, std::move(args), "main", [settled](CommandResult r) { settled->set_value(std::move(r)); }};
    EXPECT_TRUE(dispatcher_.dispatch_command(std::move(inv)));
    return fut;
  }
  CommandResult call(const std::string& name, json args = json::object()) {
    auto fut = start(name, std::move(args));
    if (fut.wait_for(10s) != std::future_status::ready) return base::fail("timed out");
    return fut.get();
  }

  platform::TempDir tmp_;
  platform::FakePaths paths_{tmp_.path()};
  AdvancedGate gate_;
  engine::Runtime engine_;
  RuntimeEngineState engine_state_{engine_, [] { return std::optional<int>(); }};
  FixedPolicy policy_;
  NoKernel kernel_;
  std::unique_ptr<platform::ResidentMemory> memory_ = platform::make_linux_resident_memory();
  platform::shell::HeadlessShell shell_;
  base::Runtime runtime_{base::Runtime::Options{.workers = 2, .blocking_threads = 2}};
  Dispatcher dispatcher_{shell_, runtime_};
};

TEST_F(SettingsCommandsTest, LoadAndSaveThroughTheDispatcher) {
  auto loaded = call("advanced_load");
  ASSERT_TRUE(loaded) << loaded.error().text;
  EXPECT_EQ((*loaded)["routeMode"], "direct");
  EXPECT_EQ((*loaded)["mtu"], 9000);

  auto document = settings::advanced_settings_path(paths_).value();
  settings::Settings stored;
  stored.lan_password = "secret-pw";
  ASSERT_TRUE(settings::store_advanced_settings(document, stored, "direct", true));
  // Only DNS differs, so no kernel is needed; the empty password keeps the stored one.
  json doc = {{"routeMode", "rule"}, {"dnsMode", "custom"}, {"dnsServers", {"9.9.9.9"}}, {"lanPassword", ""}};
  auto saved = call("advanced_save", {{"settings", doc}});
  ASSERT_TRUE(saved) << saved.error().text;
  EXPECT_EQ((*saved)["dnsServers"], json::array({"9.9.9.9"}));
  EXPECT_EQ((*saved)["lanPassword"], "");
  EXPECT_EQ(call("advanced_load").value()["lanPassword"], "");
  EXPECT_EQ(settings::load_advanced_settings(document)->lan_password, "secret-pw");

  auto refused = call("advanced_select_route_mode", {{"mode", "global"}});
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().text, "pelk 内核尚未安装");
}

TEST_F(SettingsCommandsTest, AnUnreadableSettingsArgumentIsRefusedBeforeTheBody) {
  for (const json& bad : {json{{"mtu", 70000}}, json{{"closeOldConnections", true}}, json::array()}) {
    auto r = call("advanced_save", {{"settings", bad}});
    ASSERT_FALSE(r) << bad.dump();
    EXPECT_EQ(r.error().text.rfind("invalid args `settings` for command `advanced_save`: ", 0), 0u) << r.error().text;
  }
  auto missing = call("advanced_select_route_mode");
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().text.rfind("invalid args `mode` for command `advanced_select_route_mode`", 0), 0u);
}

// A save holds the gate across its kernel tests; a load meanwhile waits off the UI thread.
TEST_F(SettingsCommandsTest, LoadWaitingForTheGateLeavesTheUiThreadFree) {
  std::unique_lock held(gate_.lock);
  auto pending = start("advanced_load");
  std::promise<void> ui_ran;
  shell_.run_on_ui([&ui_ran] { ui_ran.set_value(); });
  EXPECT_EQ(ui_ran.get_future().wait_for(5s), std::future_status::ready);
  EXPECT_EQ(pending.wait_for(50ms), std::future_status::timeout);
  held.unlock();
  ASSERT_EQ(pending.wait_for(10s), std::future_status::ready);
  EXPECT_TRUE(pending.get().has_value());
}

TEST_F(SettingsCommandsTest, MemoryReport) {
  auto report = call("advanced_memory");
  ASSERT_TRUE(report) << report.error().text;
  EXPECT_EQ((*report)["coreRunning"], false);
  EXPECT_EQ((*report)["coreBytes"], 0);
  EXPECT_GT((*report)["appBytes"].get<std::uint64_t>(), 0u);
}

}  // namespace
}  // namespace app
