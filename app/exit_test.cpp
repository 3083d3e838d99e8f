#include "app/exit.h"

#include <chrono>
#include <sstream>
#include <thread>

#include <gtest/gtest.h>

#include "app/app.h"
#include "engine/lifecycle.h"
#include "app/main_window.h"
#include "app/state_objects.h"
#include "app/test_fakes.h"
#include "app/tray_test_support.h"
#include "platform/shell/headless_shell.h"

namespace app {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using platform::shell::RunEvent;
using platform::shell::WindowEvent;

using testing::eventually;

class ExitTest : public ::testing::Test {
 protected:
  void SetUp() override {
    fs::create_directory(tmp_.path() / "run");
    AppOptions options;
    options.err = &err_;
    options.log = &log_;
    options.fatal = [this](const std::string& text) { fatal_ = text; };
    options.describe = [] { return AppDescription{"com.corvane.app.7d41c2e9a05b8f3316ae", "岚帆加速器"}; };
    options.runtime = {.workers = 4, .blocking_threads = 2};
    auto built = Application::build(shell_, fakes_.services(), std::move(options));
    ASSERT_TRUE(built) << built.error().text;
    ASSERT_FALSE(built->handed_over);
    app_ = std::move(built->app);
    ASSERT_FALSE(shell_.fire_run_event(RunEvent::kReady));
  }
  void TearDown() override {
    fakes_.engine.release.notify_one();
    shell_.drain();
    app_.reset();
  }

  AppContext& ctx() { return app_->context(); }
  Lifecycle& lifecycle() { return ctx().state.get<Lifecycle>(); }
  std::vector<platform::shell::HeadlessShell::Emitted> events(const std::string& name) {
    std::vector<platform::shell::HeadlessShell::Emitted> out;
    for (auto& e : shell_.emitted()) {
      if (e.event == name) out.push_back(e);
    }
    return out;
  }
  std::vector<platform::shell::HeadlessShell::Emitted> recovery_events() { return events("network-recovery-error"); }

  testing::TempDir tmp_;
  testing::FakeServices fakes_{tmp_.path()};
  platform::shell::HeadlessShell shell_;
  std::ostringstream err_;
  engine::ConnectionLog log_;
  std::string fatal_;
  std::unique_ptr<Application> app_;
};

TEST_F(ExitTest, SetupRanOnceOnTheFirstReadyEvent) {
  EXPECT_EQ(fakes_.log.count("build_tray"), 1);
  shell_.fire_run_event(RunEvent::kReady);
  EXPECT_EQ(fakes_.log.count("build_tray"), 1);
  EXPECT_TRUE(fatal_.empty());
  EXPECT_EQ(app_->description().product_name, "岚帆加速器");
}

TEST_F(ExitTest, QuitTwiceStopsTheEngineOnceThenExitsWithZero) {
  fakes_.engine.hold = true;
  start_quit_app(ctx());
  ASSERT_TRUE(eventually([&] { return fakes_.log.count("shutdown_engine") == 1; }));
  start_quit_app(ctx());
  // An exit request from the shell meanwhile is prevented and changes nothing.
  EXPECT_TRUE(shell_.fire_run_event(RunEvent::kExitRequested));
  fakes_.engine.release.notify_one();

  ASSERT_EQ(shell_.wait_for_exit(10s), 0);
  EXPECT_EQ(fakes_.log.count("shutdown_engine"), 1);
  // The exit event after a quit still stops the guard, the probes and the kernel child.
  EXPECT_EQ(fakes_.log.count("stop_current_latency_batch"), 1);
  EXPECT_EQ(fakes_.log.count("stop_local_kernel_child"), 1);
  auto guard = ctx().state.get<proxy_guard::Runtime>().shared;
  EXPECT_TRUE(guard->guard_state.stopped);
  EXPECT_FALSE(guard->guard_state.enabled);
  EXPECT_EQ(guard->guard_state.generation, 1u);
  auto& probes = ctx().state.get<ProbeRuntime>();
  EXPECT_TRUE(probes.shut_down);
  EXPECT_EQ(probes.generation, 1u);
  EXPECT_TRUE(lifecycle().exiting);
  EXPECT_TRUE(recovery_events().empty());
}

TEST_F(ExitTest, FailingStopDuringQuitReportsAndKeepsRunning) {
  fakes_.engine.shutdown_result = base::fail("恢复系统代理失败：拒绝访问");
  start_quit_app(ctx());
  ASSERT_TRUE(eventually([&] { return !recovery_events().empty(); }));
  auto events = recovery_events();
  ASSERT_EQ(events.size(), 1u);
  EXPECT_EQ(events[0].payload, "退出清理未完成：恢复系统代理失败：拒绝访问");
  EXPECT_FALSE(lifecycle().exiting);
  EXPECT_TRUE(ensure_not_exiting(lifecycle()));
  auto main = shell_.window("main");
  ASSERT_TRUE(main);
  EXPECT_TRUE(main->visible);
  EXPECT_TRUE(main->focused);
  EXPECT_EQ(main->centered, 1);
  EXPECT_FALSE(shell_.exit_code());

  // The user may quit again, and this time it works.
  fakes_.engine.shutdown_result = {};
  start_quit_app(ctx());
  EXPECT_EQ(shell_.wait_for_exit(10s), 0);
  EXPECT_EQ(fakes_.log.count("shutdown_engine"), 2);
}

TEST_F(ExitTest, TrayStopFailureSendsTheBareTextAndLeavesTheFlag) {
  fakes_.engine.shutdown_result = base::fail("内核未运行");
  start_disconnect_from_tray(ctx());
  ASSERT_TRUE(eventually([&] { return !recovery_events().empty(); }));
  EXPECT_EQ(recovery_events()[0].payload, "内核未运行");
  EXPECT_FALSE(lifecycle().exiting);
  EXPECT_TRUE(shell_.window("main")->visible);
}

TEST_F(ExitTest, ExitRequestWithoutCodeRunsTheQuitOnTheUiThread) {
  EXPECT_TRUE(shell_.fire_run_event(RunEvent::kExitRequested));
  EXPECT_EQ(fakes_.log.count("shutdown_engine"), 1);  // done before the hook returned
  EXPECT_EQ(shell_.wait_for_exit(10s), 0);
  EXPECT_EQ(fakes_.log.count("shutdown_engine"), 1);
}

TEST_F(ExitTest, ExitEventAloneStopsTheEngineAndReportsAFailureOnStandardError) {
  fakes_.engine.shutdown_result = base::fail("停止内核失败");
  EXPECT_FALSE(shell_.fire_run_event(RunEvent::kExit));
  EXPECT_EQ(fakes_.log.count("shutdown_engine"), 1);
  EXPECT_NE(err_.str().find("退出时网络清理未完成：停止内核失败\n"), std::string::npos);
  EXPECT_EQ(fakes_.log.count("stop_local_kernel_child"), 1);
  EXPECT_TRUE(lifecycle().exiting);
}

TEST_F(ExitTest, ClosingTheMainWindowHidesItUnlessExiting) {
  show_main_window(shell_);
  EXPECT_TRUE(shell_.fire_window_event("main", WindowEvent::kCloseRequested));
  ASSERT_TRUE(shell_.window("main"));
  EXPECT_FALSE(shell_.window("main")->visible);
  EXPECT_FALSE(shell_.fire_window_event("main", WindowEvent::kFocused));

  lifecycle().exiting = true;
  EXPECT_FALSE(shell_.fire_window_event("main", WindowEvent::kCloseRequested));
  EXPECT_FALSE(shell_.window("main"));
}

TEST_F(ExitTest, ClientConnectionEventIsWiredToTheConnectionLog) {
  std::promise<CommandResult> done;
  auto now = log_.now_ms();
  app_->dispatch("client_connection_event",
                 {{"mode", "tun"}, {"event", "start_ok"}, {"elapsedMs", 1234}, {"timestampMs", now}},
                 [&](CommandResult r) { done.set_value(std::move(r)); });
  auto r = done.get_future().get();
  ASSERT_TRUE(r) << r.error().text;
  EXPECT_EQ(*r, nlohmann::json(nullptr));
  ASSERT_FALSE(log_.lines().empty());
  EXPECT_TRUE(log_.lines().back().ends_with("msg=\"[客户端] 启动完成（TUN 模式），耗时 1234ms\""));
  EXPECT_EQ(app_->dispatcher().placeholders().size(), 83u);
}

TEST(ExitSetup, ASetupFailureIsFatal) {
  testing::TempDir tmp;
  fs::create_directory(tmp.path() / "run");
  testing::FakeServices fakes(tmp.path());
  fakes.desktop.tray_result = base::fail("menu item failed");
  platform::shell::HeadlessShell shell;
  std::string fatal;
  AppOptions options;
  options.fatal = [&](const std::string& text) { fatal = text; };
  engine::ConnectionLog log;
  options.log = &log;
  auto built = Application::build(shell, fakes.services(), std::move(options));
  ASSERT_TRUE(built);
  shell.fire_run_event(RunEvent::kReady);
  EXPECT_EQ(fatal, "error while running the setup hook: menu item failed");
  shell.drain();
}

}  // namespace
}  // namespace app
