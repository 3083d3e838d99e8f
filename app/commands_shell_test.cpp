#include "app/commands_shell.h"

#include <fstream>
#include <future>
#include <sstream>

#include <gtest/gtest.h>

#include "app/app.h"
#include "app/tray_desktop.h"
#include "app/tray_test_support.h"
#include "platform/fakes/system_programs_fake.h"
#include "platform/shell/headless_shell.h"

namespace app {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using nlohmann::json;
using platform::shell::RunEvent;
using testing::eventually;

// The client as the program wires it, over the headless shell, with the tray, the status monitor
// and the shell's commands in place.
class ShellCommandsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    fs::create_directory(tmp_.path() / "run");
    AppOptions options;
    options.err = &err_;
    options.log = &log_;
    options.fatal = [this](const std::string& text) { fatal_ = text; };
    options.describe = [] { return AppDescription{"com.corvane.app.7d41c2e9a05b8f3316ae", "岚帆加速器"}; };
    options.runtime = {.workers = 2, .blocking_threads = 1};
    Services base = fakes_.services();
    Services services{base.paths, base.engine, base.data_root, base.network, base.lines, base.account, desktop_};
    auto built = Application::build(shell_, services, std::move(options));
    ASSERT_TRUE(built) << built.error().text;
    app_ = std::move(built->app);
    register_shell_commands(app_->dispatcher(), app_->context(),
                            ShellCommandDeps{app_->description(), programs_,
                                             [this] { return kernel_executable_path(fakes_.paths); }});
    ASSERT_FALSE(shell_.fire_run_event(RunEvent::kReady));
    ASSERT_EQ(fatal_, "");
    // The monitor's first pass replaces the tooltip of setup; later snapshots are not raced.
    ASSERT_TRUE(eventually([&] { return shell_.tray_tooltip() == "岚帆加速器 · 内核未运行"; }));
  }
  void TearDown() override {
    shell_.drain();
    app_.reset();
  }

  CommandResult call(const std::string& name, json args, const std::string& window = "main") {
    std::promise<CommandResult> answer;
    auto future = answer.get_future();
    app_->dispatch(name, std::move(args), [&](CommandResult r) { answer.set_value(std::move(r)); }, window);
    if (future.wait_for(10s) != std::future_status::ready) return base::fail("no answer");
    return future.get();
  }
  std::vector<platform::shell::HeadlessShell::Emitted> tray_actions() {
    std::vector<platform::shell::HeadlessShell::Emitted> out;
    for (auto& e : shell_.emitted()) {
      if (e.event == "corvane-tray-action") out.push_back(e);
    }
    return out;
  }

  testing::TempDir tmp_;
  testing::FakeServices fakes_{tmp_.path()};
  testing::IdleKernelStatus kernel_;
  testing::UntouchedSystemProxy proxy_;
  TrayDesktop desktop_{kernel_, proxy_, TrayDesktopOptions{TrayOptions{"岚帆加速器", std::nullopt}, 5ms}};
  platform::FakeSystemPrograms programs_;
  platform::shell::HeadlessShell shell_;
  std::ostringstream err_;
  engine::ConnectionLog log_;
  std::string fatal_;
  std::unique_ptr<Application> app_;
};

json snapshot() {
  return json{{"name", "岚帆加速器"}, {"routeMode", "rule"}, {"allowRoute", true},
              {"allowSystem", true},  {"allowTun", true},   {"running", false}};
}

TEST_F(ShellCommandsTest, ShellSyncAppliesOrRefusesEachSnapshot) {
  struct Case {
    const char* what;
    json changes;
    const char* error;  // nullptr: answers null
    bool reaches_checks;  // the call got as far as the check marks and availability
    const char* quit;   // the quit item's text afterwards
    bool system_enabled;
    bool tun_enabled;
    bool route_enabled;
  } cases[] = {
      {"chinese default", json::object(), nullptr, true, "退出 岚帆加速器", true, true, true},
      {"english", {{"language", "en"}}, nullptr, true, "Quit 岚帆加速器", true, true, true},
      {"russian", {{"language", "ru"}}, nullptr, true, "Выйти из 岚帆加速器", true, true, true},
      {"regional code", {{"language", "en-US"}}, nullptr, true, "退出 岚帆加速器", true, true, true},
      {"busy", {{"busy", true}}, nullptr, true, "退出 岚帆加速器", false, false, true},
      {"busy null", {{"busy", nullptr}},
       "invalid args `state` for command `shell_sync`: invalid type: null, expected a boolean", false,
       "退出 岚帆加速器", false, false, false},
      {"nothing allowed", {{"allowSystem", false}, {"allowTun", false}, {"allowRoute", false}, {"connectionMode", ""}},
       nullptr, true, "退出 岚帆加速器", false, false, false},
      {"tun kept when locked", {{"allowTun", false}, {"tunEnabled", true}, {"language", "en"}}, nullptr, true,
       "Quit 岚帆加速器", true, true, true},
      {"icon of 4096", {{"icon", std::vector<int>(4096, 255)}, {"name", "Sail"}}, nullptr, true, "退出 Sail", true,
       true, true},
      {"icon of 4095", {{"icon", std::vector<int>(4095, 255)}, {"language", "en"}}, "托盘图标无效", true,
       "Quit 岚帆加速器", true, true, true},
      {"icon of 4097", {{"icon", std::vector<int>(4097, 0)}}, "托盘图标无效", true, "退出 岚帆加速器", true, true, true},
      {"icon value 256", {{"icon", std::vector<int>(4096, 256)}, {"language", "en"}},
       "invalid args `state` for command `shell_sync`: invalid value: integer `256`, expected u8", false,
       "退出 岚帆加速器", false, false, false},
      {"blank name", {{"name", "   "}, {"language", "en"}}, "应用名称无效", false, "退出 岚帆加速器", false, false,
       false},
      {"41 characters", {{"name", std::string(41, 'n')}}, "应用名称无效", false, "退出 岚帆加速器", false, false,
       false},
      {"name null", {{"name", nullptr}},
       "invalid args `state` for command `shell_sync`: invalid type: null, expected a string", false,
       "退出 岚帆加速器", false, false, false},
  };
  for (const auto& c : cases) {
    json state = snapshot();
    for (auto& [key, value] : c.changes.items()) state[key] = value;
    // Start each case from the Chinese menu, with availability the case must change (or keep).
    ASSERT_TRUE(call("shell_sync", {{"state", snapshot()}})) << c.what;
    ASSERT_TRUE(shell_.menu_set_enabled("mode:system", c.system_enabled != c.reaches_checks));
    ASSERT_TRUE(shell_.menu_set_enabled("mode:tun", c.tun_enabled != c.reaches_checks));
    ASSERT_TRUE(shell_.menu_set_enabled("route:rule", c.route_enabled != c.reaches_checks));

    auto r = call("shell_sync", {{"state", state}});
    if (c.error == nullptr) {
      ASSERT_TRUE(r) << c.what << ": " << r.error().text;
      EXPECT_EQ(*r, json(nullptr)) << c.what;
    } else {
      ASSERT_FALSE(r) << c.what;
      EXPECT_EQ(r.error().text, c.error) << c.what;
    }
    EXPECT_EQ(shell_.menu_item("quit")->text, c.quit) << c.what;
    EXPECT_EQ(shell_.menu_item("mode:system")->enabled, c.system_enabled) << c.what;
    EXPECT_EQ(shell_.menu_item("mode:tun")->enabled, c.tun_enabled) << c.what;
    EXPECT_EQ(shell_.menu_item("route:rule")->enabled, c.route_enabled) << c.what;
  }
  EXPECT_EQ(call("shell_sync", json::object()).error().text,
            "invalid args `state` for command `shell_sync`: command shell_sync missing required key state");
}

TEST_F(ShellCommandsTest, ClickingATrayItemShowsTheWindowAndTellsTheFrontEnd) {
  ASSERT_FALSE(shell_.window("main")->visible);
  shell_.choose_menu("refresh-routes");
  auto w = shell_.window("main");
  EXPECT_TRUE(w->visible && w->focused);
  EXPECT_EQ(w->centered, 1);
  auto actions = tray_actions();
  ASSERT_EQ(actions.size(), 1u);
  EXPECT_EQ(actions[0].payload, json("refresh-routes"));
}

TEST_F(ShellCommandsTest, TheStatusMonitorKeepsTheStatusLineUntilExit) {
  EXPECT_EQ(shell_.menu_item("status")->text, "内核未运行");
  EXPECT_FALSE(shell_.menu_item("stop")->enabled);
  // shell_sync's tooltip stands until the status text changes.
  ASSERT_TRUE(call("shell_sync", {{"state", snapshot()}}));
  std::this_thread::sleep_for(30ms);
  EXPECT_EQ(shell_.tray_tooltip(), "岚帆加速器 · 未连接");
}

TEST_F(ShellCommandsTest, WindowActionAnswersTheMaximisedStateForTheMainWindowOnly) {
  EXPECT_EQ(*call("shell_window_action", {{"action", "maximize"}}), json(true));
  EXPECT_EQ(*call("shell_window_action", {{"action", "maximize"}}), json(false));
  EXPECT_EQ(call("shell_window_action", {{"action", "maximize"}}, "support-player-prepared").error().text,
            "只允许控制主窗口");
  EXPECT_EQ(call("shell_window_action", {{"action", "fullscreen"}}).error().text, "不支持的窗口操作");
}

TEST_F(ShellCommandsTest, DesktopStatusReportsAnAbsentKernel) {
  auto r = call("desktop_status", json::object());
  ASSERT_TRUE(r) << r.error().text;
  EXPECT_EQ((*r)["version"], "3.0.3");
  EXPECT_EQ((*r)["platform"], "windows");
  EXPECT_EQ((*r)["architecture"], "x86_64");
  EXPECT_EQ((*r)["cores"], json::parse(R"([{"id":"pelk","name":"pelk","installed":false,"bytes":0}])"));

  fs::create_directories(tmp_.path() / "resources" / "cores");
  std::ofstream(tmp_.path() / "resources" / "cores" / "pelk.exe") << "kernel";
  EXPECT_EQ((*call("desktop_status", json::object()))["cores"][0]["bytes"], 6);
}

TEST_F(ShellCommandsTest, NotificationsClipboardAndAutostartThroughTheDispatcher) {
  auto granted = call("notification_permission", {{"request", true}});
  ASSERT_TRUE(granted);
  EXPECT_EQ(*granted, (json{{"status", "granted"}, {"appName", "岚帆加速器"}}));
  EXPECT_EQ(*call("notification_permission", {{"request", false}}), *granted);
  EXPECT_EQ(call("notification_permission", json::object()).error().text,
            "invalid args `request` for command `notification_permission`: command notification_permission missing "
            "required key request");

  ASSERT_TRUE(call("notification_send", {{"title", "标题"}, {"body", "正文"}, {"push", nullptr}}));
  EXPECT_EQ(shell_.notifications(), (std::vector<std::string>{"标题\n正文"}));
  EXPECT_FALSE(call("notification_send", {{"title", "标题"}, {"body", "正文"}}));
  EXPECT_EQ(call("notification_send", {{"title", " "}, {"body", ""}, {"push", 1}}).error().text, "通知内容过长");

  ASSERT_TRUE(call("clipboard_write_text", {{"text", ""}}));
  ASSERT_TRUE(call("clipboard_write_text", {{"text", "复制"}}));
  EXPECT_EQ(shell_.clipboard(), "复制");

  EXPECT_EQ(*call("autostart_status", json::object()), json(false));

  programs_.results["explorer.exe"] = platform::ProgramResult{1u, false, {}, {}, false};
  EXPECT_EQ(call("notification_open_settings", json::object()).error().text, "无法打开系统通知设置");
}

}  // namespace
}  // namespace app
