/*
 * Drives StatusMonitor pass by pass with a scripted kernel and proxy and a tray built on the test
 * harness. Most tests call pass() directly, so no time has to go by, and then compare the proxy's
 * call count, the tray's texts and the emitted events. The last two go through run(): one replaces
 * the sleep with a counter, the other uses a real thread to show that a stop request cuts the
 * sleep short.
 */
#include "app/status_monitor.h"

#include <atomic>
#include <deque>
#include <thread>

#include <gtest/gtest.h>

#include "app/tray_test_support.h"

namespace app {
namespace {

using namespace std::chrono_literals;
using testing::TrayHarness;

class FakeKernel final : public KernelStatusView {
 public:
  base::Result<std::optional<std::string>> local_kernel_state() override { return local; }
  bool service_session_active() override {
    // An idle pass looks twice, first in pass() and then in recover(), so an even count marks the
    // second look. This holds only while every earlier pass has made both looks.
    ++session_looks;
    // The second look happens with the gate held; a session may have come up in between.
    if (session_on_second_look && session_looks % 2 == 0) return true;
    return hosted;
  }
  bool kernel_child_running(engine::KernelChild&) override { return child_running; }

  // A successful answer with an empty optional means that no local kernel runs; an empty string
  // inside the optional would be a running kernel without a name.
  base::Result<std::optional<std::string>> local = std::optional<std::string>();
  bool hosted = false;
  bool session_on_second_look = false;
  bool child_running = false;
  int session_looks = 0;
};

class FakeProxy final : public SystemProxyRestore {
 public:
  explicit FakeProxy(::engine::Runtime* engine = nullptr) : engine_(engine) {}
  base::Status release_system_proxy() override {
    ++calls;
    if (engine_ != nullptr) {
      // Called with the engine lock held.
      engine_lock_was_held = !engine_->local_kernel_lock.try_lock();
      if (!engine_lock_was_held) engine_->local_kernel_lock.unlock();
    }
    // Each call uses up one scripted result; once the queue is empty, releases succeed.
    if (results.empty()) return {};
    auto r = results.front();
    results.pop_front();
    return r;
  }
  std::deque<base::Status> results;
  // Atomic because the stop-request test reads it while the monitor's own thread is counting.
  std::atomic<int> calls = 0;
  bool engine_lock_was_held = false;

 private:
  ::engine::Runtime* engine_;
};

class StatusMonitorTest : public ::testing::Test {
 protected:
  void SetUp() override {
    auto items = build_tray(h_.ctx, TrayOptions{"岚帆加速器", std::nullopt});
    ASSERT_TRUE(items) << items.error().text;
    // The monitor sits in an optional because it needs the tray items, which exist only after
    // build_tray has succeeded.
    monitor_.emplace(h_.ctx, *items, kernel_, proxy_);
  }
  std::vector<std::string> recovery_events() {
    std::vector<std::string> out;
    for (auto& e : h_.events("network-recovery-error")) out.push_back(e.payload.get<std::string>());
    return out;
  }
  // A child in the local slot; the monitor never looks inside it.
  void put_child() {
    static int token = 0;
    // The pointer only has to be non-null. The deleter does nothing, since the address belongs to
    // a static int and must not be freed.
    h_.state.get<::engine::Runtime>().local_kernel =
        std::shared_ptr<::engine::KernelChild>(reinterpret_cast<::engine::KernelChild*>(&token), [](auto*) {});
  }

  TrayHarness h_;
  FakeKernel kernel_;
  FakeProxy proxy_{&h_.state.get<::engine::Runtime>()};
  std::optional<StatusMonitor> monitor_;
};

TEST_F(StatusMonitorTest, TheFirstPassWithNothingRunningRestoresAndShowsTheStoppedEngine) {
  monitor_->pass();
  EXPECT_EQ(proxy_.calls, 1);
  EXPECT_TRUE(proxy_.engine_lock_was_held);
  EXPECT_EQ(h_.text("status"), "内核未运行");
  EXPECT_FALSE(h_.enabled("stop"));
  EXPECT_EQ(h_.shell.tray_tooltip(), "岚帆加速器 · 内核未运行");
  EXPECT_TRUE(recovery_events().empty());
  // The permit taken for the repair must be given back by the end of the pass, or connection
  // operations would find the gate taken.
  EXPECT_FALSE(h_.state.get<ConnectionGate>().gate.held());
}

TEST_F(StatusMonitorTest, ARunningKernelEnablesStopAndIsNotRepaired) {
  struct Case {
    const char* what;
    std::optional<std::string> local;
    bool hosted;
    const char* language;
    const char* status;
  } cases[] = {
      {"local", "pelk", false, "", "内核运行中 · pelk"},
      {"hosted, english", std::nullopt, true, "en", "Engine running · pelk"},
      {"local without a name", "", false, "ru", "Ядро запущено · unknown"},
      {"stopped, russian", std::nullopt, false, "ru", "Ядро остановлено"},
  };
  for (const auto& c : cases) {
    kernel_.local = c.local;
    kernel_.hosted = c.hosted;
    h_.state.get<TrayState>().set_ui_language(c.language);
    // The cases share one monitor and one proxy, so the count is compared with its value before
    // the pass. Only the stopped case adds a call.
    const int before = proxy_.calls;
    monitor_->pass();
    const bool active = c.local.has_value() || c.hosted;
    EXPECT_EQ(proxy_.calls - before, active ? 0 : 1) << c.what;
    EXPECT_EQ(h_.text("status"), c.status) << c.what;
    EXPECT_EQ(h_.enabled("stop"), active) << c.what;
    EXPECT_EQ(h_.shell.tray_tooltip(), std::string("岚帆加速器 · ") + c.status) << c.what;
  }
}

TEST_F(StatusMonitorTest, AnUnchangedStatusLeavesTheTrayAlone) {
  monitor_->pass();
  // Both values differ from what the monitor would write for a stopped kernel, so a second write
  // to the tray would show up in the checks below.
  ASSERT_TRUE(h_.shell.tray_set_tooltip("set by shell_sync"));
  ASSERT_TRUE(h_.shell.menu_set_enabled("stop", true));
  monitor_->pass();
  EXPECT_EQ(h_.shell.tray_tooltip(), "set by shell_sync");
  EXPECT_TRUE(h_.enabled("stop"));
  EXPECT_EQ(proxy_.calls, 2);  // the repair runs on every pass all the same
}

TEST_F(StatusMonitorTest, AFailedLookAtTheKernelSkipsThePass) {
  kernel_.local = base::fail("wait failed");
  monitor_->pass();
  EXPECT_EQ(proxy_.calls, 0);
  EXPECT_EQ(h_.text("status"), "内核未运行");  // as built, untouched
  EXPECT_EQ(h_.shell.tray_tooltip(), "岚帆加速器 · 未连接");
  // Still empty because the pass returned before show_status; the next successful look therefore
  // updates the tray.
  EXPECT_EQ(monitor_->last_status(), "");
}

TEST_F(StatusMonitorTest, NoRepairWhileAConnectionOperationHoldsTheGate) {
  auto permit = h_.state.get<ConnectionGate>().gate.try_acquire();
  ASSERT_TRUE(permit);
  monitor_->pass();
  EXPECT_EQ(proxy_.calls, 0);
  EXPECT_EQ(h_.text("status"), "内核未运行");
}

TEST_F(StatusMonitorTest, NoRepairWhenAKernelCameUpMeanwhile) {
  // The first look finds nothing and the second, inside recover(), finds a session, so the release
  // is never reached.
  kernel_.session_on_second_look = true;
  monitor_->pass();
  EXPECT_EQ(proxy_.calls, 0);

  kernel_.session_on_second_look = false;
  // The kernel view still answers that nothing runs, while the engine's slot now holds a child.
  // This is the gap between the first look and the check under the engine lock.
  put_child();
  kernel_.child_running = true;
  monitor_->pass();
  EXPECT_EQ(proxy_.calls, 0);

  // A child that has exited does not count.
  kernel_.child_running = false;
  monitor_->pass();
  EXPECT_EQ(proxy_.calls, 1);
}

TEST_F(StatusMonitorTest, AFailureIsReportedOncePerDistinctText) {
  proxy_.results = {base::fail("拒绝访问"), base::fail("拒绝访问"), base::fail("other"), base::fail("拒绝访问"),
                    base::Status{}, base::fail("拒绝访问")};
  // Traced by pass: the first failure is emitted, its repeat is not, "other" is, the first text is
  // again because it differs from "other", the success clears the memory, and the last failure is
  // news once more. That makes four events from six passes.
  for (int i = 0; i < 6; ++i) monitor_->pass();
  EXPECT_EQ(recovery_events(), (std::vector<std::string>{"恢复系统代理失败：拒绝访问", "恢复系统代理失败：other",
                                                         "恢复系统代理失败：拒绝访问", "恢复系统代理失败：拒绝访问"}));
  EXPECT_EQ(monitor_->last_error(), "拒绝访问");

  // A pass that finds the gate taken forgets the text as well.
  {
    auto permit = h_.state.get<ConnectionGate>().gate.try_acquire();
    monitor_->pass();
  }
  EXPECT_EQ(monitor_->last_error(), "");
  proxy_.results = {base::fail("拒绝访问")};
  monitor_->pass();
  // The same text as the last event is emitted a fifth time, because the pass with the gate taken
  // had cleared it.
  EXPECT_EQ(recovery_events().size(), 5u);
}

TEST_F(StatusMonitorTest, RunEndsAtTheFirstCheckAfterExiting) {
  auto& lifecycle = h_.state.get<Lifecycle>();
  int sleeps = 0;
  monitor_->run(1s, [&](std::chrono::milliseconds d) {
    EXPECT_EQ(d, 1s);
    // The flag is set during the third sleep and seen right after it, so three passes have run and
    // a fourth does not start.
    if (++sleeps == 3) lifecycle.exiting.store(true);
  });
  EXPECT_EQ(sleeps, 3);
  EXPECT_EQ(proxy_.calls, 3);

  // Already exiting: no pass at all.
  monitor_->run(1s, [&](std::chrono::milliseconds) { ++sleeps; });
  EXPECT_EQ(sleeps, 3);
  EXPECT_EQ(proxy_.calls, 3);
}

// The client's quit joins the monitor's thread: a stop request ends the sleep, not the interval.
TEST_F(StatusMonitorTest, AStopRequestEndsTheSleepAtOnce) {
  // With an hour as the interval, the thread can only end in time if the stop request reaches the
  // wait itself.
  std::jthread monitor([this](std::stop_token stop) { monitor_->run(std::chrono::hours(1), stop); });
  while (proxy_.calls == 0) std::this_thread::sleep_for(5ms);  // the first pass is done, the sleep begins
  monitor.request_stop();
  monitor.join();  // an hour's sleep here is the fault: the test's time limit ends it first
  // Still one call: the loop checks for the stop after the sleep and leaves without another pass.
  EXPECT_EQ(proxy_.calls.load(), 1);
}

}  // namespace
}  // namespace app
