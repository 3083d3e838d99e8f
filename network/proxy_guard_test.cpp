#include "network/proxy_guard.h"

#include <netinet/in.h>

#include <atomic>
#include <future>
#include <mutex>
#include <thread>

#include <gtest/gtest.h>

#include <boost/asio/use_future.hpp>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>

#include "base/clock.h"
#include "network/guard_state.h"
#include "network/guard_task.h"
#include "platform/fakes/system_programs_fake.h"
#include "platform/fakes/paths_fake.h"
#include "platform/fakes/registry_fake.h"
#include "platform/fakes/temp_dir.h"

namespace network {
namespace {

using namespace std::chrono_literals;
using platform::RegValue;

struct Event {
  std::string name;
  std::string payload;
  std::chrono::seconds at;
};

// Runs the guard in virtual time: every wait moves the fake clock forward by its limit.
class ScriptedEnv final : public GuardEnv {
 public:
  explicit ScriptedEnv(proxy_guard::Shared& guard) : guard_(guard) {}

  std::chrono::seconds elapsed() const {
    return std::chrono::duration_cast<std::chrono::seconds>(clock.monotonic_now().time_since_epoch());
  }

  std::chrono::steady_clock::time_point now() override { return clock.monotonic_now(); }

  base::Task<void> wait(std::optional<Duration> limit) override {
    if (limit) {
      clock.advance(*limit);
      if (elapsed() >= end_at) close_proxy_guard(guard_);
      if (at_tick) at_tick(elapsed());
    } else if (!proxy_guard_status(guard_).active) {
      // Nothing would ever wake an idle guard in this test: end the run.
      close_proxy_guard(guard_);
    }
    co_return;
  }

  base::Task<base::Result<RouteList>> read_routes() override { co_return routes(elapsed()); }

  base::Task<base::Result<SystemProxyStatus>> read_status() override {
    ++status_reads;
    co_return status();
  }

  base::Task<base::Gate::Permit> lock_connection() override {
    co_return co_await connection.async_acquire(boost::asio::use_awaitable);
  }

  bool exiting() override { return exiting_flag; }

  base::Task<base::Result<bool>> kernel_running() override {
    full_checks.push_back(elapsed());
    co_return kernel(elapsed());
  }

  void emit(const std::string& event, const std::string& payload) override {
    events.push_back({event, payload, elapsed()});
  }

  void run() {
    boost::asio::io_context io;
    boost::asio::co_spawn(io, run_proxy_guard(guard_, *this), boost::asio::detached);
    // Virtual time: the loop runs through at once; the real limit only ends a guard that never stops.
    io.run_for(60s);
    ASSERT_TRUE(proxy_guard_closed(guard_)) << "the guard loop did not end";
  }

  base::FakeClock clock;
  std::chrono::seconds end_at = 300s;
  std::function<void(std::chrono::seconds)> at_tick;
  std::function<base::Result<RouteList>(std::chrono::seconds)> routes = [](auto) {
    return base::Result<RouteList>(RouteList{"IPv4:192.168.1.23:192.168.1.1:25"});
  };
  std::function<base::Result<SystemProxyStatus>()> status = [] {
    return base::Result<SystemProxyStatus>(SystemProxyStatus{true, true, "current-user", false, true});
  };
  std::function<base::Result<bool>(std::chrono::seconds)> kernel = [](auto) { return base::Result<bool>(true); };
  base::Gate connection;
  bool exiting_flag = false;
  int status_reads = 0;
  std::vector<std::chrono::seconds> full_checks;
  std::vector<Event> events;

 private:
  proxy_guard::Shared& guard_;
};

class ProxyGuardTest : public ::testing::Test {
 protected:
  proxy_guard::Runtime runtime_;
  proxy_guard::Shared& guard_ = *runtime_.shared;
  ScriptedEnv env_{guard_};
};

TEST_F(ProxyGuardTest, FullChecksEveryThirtySecondsWhileAllIsWell) {
  enable_proxy_guard(guard_);
  env_.end_at = 100s;
  env_.run();
  EXPECT_EQ(env_.full_checks, (std::vector<std::chrono::seconds>{30s, 60s, 90s}));
  EXPECT_TRUE(env_.events.empty());
  EXPECT_GT(env_.status_reads, 40);  // the light check runs on the ticks in between
}

TEST_F(ProxyGuardTest, BacksOffAndReportsEachProblemOnce) {
  enable_proxy_guard(guard_);
  env_.end_at = 400s;
  env_.kernel = [](std::chrono::seconds t) -> base::Result<bool> {
    if (t < 250s) return base::fail("内核状态不可用");
    if (t < 300s) return true;
    return base::fail("内核状态不可用");
  };
  env_.run();
  // Back-off of 5, 15, 30 and then 60 s, on the following 2 s tick; a success resets it.
  EXPECT_EQ(env_.full_checks, (std::vector<std::chrono::seconds>{30s, 36s, 52s, 82s, 142s, 202s, 262s, 292s,
                                                                 322s, 328s, 344s, 374s}));
  ASSERT_EQ(env_.events.size(), 2u);
  for (const auto& e : env_.events) {
    EXPECT_EQ(e.name, "network-recovery-error");
    EXPECT_EQ(e.payload, "系统代理守护未完成：内核状态不可用");
  }
  EXPECT_EQ(env_.events[1].at, 322s);
}

TEST_F(ProxyGuardTest, ConfirmedRouteChangeForcesACheckEvenDuringBackoff) {
  enable_proxy_guard(guard_);
  env_.end_at = 70s;
  env_.kernel = [](std::chrono::seconds t) -> base::Result<bool> {
    if (t == 30s) return base::fail("内核状态不可用");
    return true;
  };
  // The network changes at 40 s, during the 30 s check's back-off... and a flap at 20 s.
  env_.routes = [](std::chrono::seconds t) -> base::Result<RouteList> {
    if (t == 20s) return RouteList{"IPv4:10.8.0.6:On-link:1"};
    if (t >= 34s) return RouteList{"IPv4:10.0.0.2:10.0.0.1:5"};
    return RouteList{"IPv4:192.168.1.23:192.168.1.1:25"};
  };
  env_.run();
  // 34 s: candidate; 36 s: confirmed, checked at once although the back-off ran to 35 s anyway;
  // the flap at 20 s triggered nothing.
  EXPECT_EQ(env_.full_checks, (std::vector<std::chrono::seconds>{30s, 36s, 66s}));
}

TEST_F(ProxyGuardTest, RouteChangeDuringBackoffCutsItShort) {
  enable_proxy_guard(guard_);
  env_.end_at = 90s;
  env_.kernel = [](std::chrono::seconds t) -> base::Result<bool> {
    if (t < 40s) return base::fail("内核状态不可用");
    return true;
  };
  env_.routes = [](std::chrono::seconds t) -> base::Result<RouteList> {
    if (t >= 40s) return RouteList{"IPv4:10.0.0.2:10.0.0.1:5"};
    return RouteList{"IPv4:192.168.1.23:192.168.1.1:25"};
  };
  env_.run();
  // Failures at 30 and 36 s put the next check at 52 s; the change seen at 40 and 42 s moves it.
  EXPECT_EQ(env_.full_checks, (std::vector<std::chrono::seconds>{30s, 36s, 42s, 72s}));
}

TEST_F(ProxyGuardTest, NoDefaultRouteMeansNoFullCheck) {
  enable_proxy_guard(guard_);
  env_.end_at = 100s;
  env_.routes = [](auto) { return base::Result<RouteList>(RouteList{}); };
  env_.run();
  EXPECT_TRUE(env_.full_checks.empty());
  EXPECT_EQ(env_.status_reads, 0);
}

TEST_F(ProxyGuardTest, UnreadableRoutesLeaveTheScheduleAlone) {
  enable_proxy_guard(guard_);
  env_.end_at = 65s;
  env_.routes = [](auto) { return base::Result<RouteList>(base::fail("默认网络路由读取超时")); };
  env_.run();
  EXPECT_EQ(env_.full_checks, (std::vector<std::chrono::seconds>{30s, 60s}));
  EXPECT_EQ(env_.status_reads, 2);  // only the full checks read the status
  EXPECT_TRUE(env_.events.empty());
}

TEST_F(ProxyGuardTest, StoppedKernelDisablesQuietly) {
  enable_proxy_guard(guard_);
  env_.kernel = [](auto) { return base::Result<bool>(false); };
  env_.run();
  EXPECT_EQ(env_.full_checks, (std::vector<std::chrono::seconds>{30s}));
  EXPECT_TRUE(env_.events.empty());
}

TEST_F(ProxyGuardTest, CheckRequestRunsAFullCheckOnTheNextTick) {
  enable_proxy_guard(guard_);
  env_.end_at = 50s;
  env_.at_tick = [&](std::chrono::seconds t) {
    if (t == 6s) request_proxy_guard_check(guard_);
  };
  env_.run();
  EXPECT_EQ(env_.full_checks, (std::vector<std::chrono::seconds>{6s, 36s}));
}

TEST_F(ProxyGuardTest, AForeignProxyIsSeenAsSoonAsTheGuardIsEnabled) {
  enable_proxy_guard(guard_);
  env_.status = [] { return base::Result<SystemProxyStatus>(SystemProxyStatus{false, true, "current-user", false, true}); };
  env_.run();
  // The first look comes before the first tick.
  ASSERT_EQ(env_.events.size(), 1u);
  EXPECT_EQ(env_.events[0].name, "system-proxy-released");
  EXPECT_EQ(env_.events[0].at, 0s);
  EXPECT_FALSE(proxy_guard_status(guard_).active);
}

TEST_F(ProxyGuardTest, ExitingSkipsTheFullCheck) {
  enable_proxy_guard(guard_);
  env_.end_at = 40s;
  env_.exiting_flag = true;
  env_.run();
  EXPECT_TRUE(env_.full_checks.empty());
}

// A local kernel that is up with its proxy port ready.
struct LocalKernelUp final : KernelView {
  bool hosted_session() override { return false; }
  std::unique_lock<std::mutex> lock_engine_state() override { return std::unique_lock(m); }
  bool local_kernel_running() override { return true; }
  bool proxy_port_ready() override { return true; }
  std::mutex m;
};

// The real status report over a taken-over proxy: another program changes ProxyServer.
TEST(ProxyGuardTakeover, ForeignServerChangeIsReportedOnce) {
  LocalKernelUp kernel;
  platform::TempDir tmp;
  platform::FakePaths paths(tmp.path());
  platform::FakeRegistry reg;
  reg.put("ProxyEnable", RegValue::dword(0));
  reg.put("ProxyOverride", RegValue::sz("<local>"));
  network::ProxyRuntime lock;
  proxy_guard::Runtime runtime;
  SystemProxy proxy(reg, paths, lock, *runtime.shared, kernel);
  ASSERT_TRUE(proxy.set("current-user", true));
  ASSERT_TRUE(proxy_guard_status(*runtime.shared).active);
  auto record = *proxy.journal().load();

  ScriptedEnv env(*runtime.shared);
  env.end_at = 60s;
  env.status = [&] { return proxy.status(); };
  env.at_tick = [&](std::chrono::seconds t) {
    if (t == 10s) reg.put("ProxyServer", RegValue::sz("http=127.0.0.1:7890"));
  };
  env.run();

  ASSERT_EQ(env.events.size(), 1u);
  EXPECT_EQ(env.events[0].name, "system-proxy-released");
  EXPECT_EQ(env.events[0].payload, "系统代理已被其他程序更改，本客户端已停止接管");
  EXPECT_EQ(env.events[0].at, 10s);
  EXPECT_FALSE(proxy_guard_status(*runtime.shared).active);
  EXPECT_TRUE(env.full_checks.empty());
  // The guard writes nothing: the foreign value and the record stay.
  EXPECT_EQ(read_registry_proxy_state(reg)->server, "http=127.0.0.1:7890");
  EXPECT_EQ(*proxy.journal().load(), record);
}

// The task as the program runs it: real waits, the wake-up cutting them short, the blocking pool.
TEST(LiveGuardTask, ReleasesOnForeignChangeAndEndsWhenClosed) {
  LocalKernelUp kernel;
  platform::TempDir tmp;
  platform::FakePaths paths(tmp.path());
  platform::FakeRegistry reg;
  network::ProxyRuntime lock;
  proxy_guard::Runtime runtime;
  auto& guard = *runtime.shared;
  SystemProxy proxy(reg, paths, lock, guard, kernel);
  platform::FakeSystemPrograms programs;
  programs.results["netstat.exe"] =
      platform::ProgramResult{0, false, "0.0.0.0 0.0.0.0 192.168.1.1 192.168.1.23 25\n", {}, false};
  auto routes = make_tool_route_reader(programs);
  engine::ConnectionGate connection;
  engine::Lifecycle lifecycle;
  base::Runtime rt(base::Runtime::Options{.workers = 2, .blocking_threads = 2});

  std::mutex events_lock;
  std::vector<std::string> events;
  ASSERT_TRUE(proxy.set("current-user", true));
  // Idle first: the task must sleep until the guard is enabled and wake up for it.
  disable_proxy_guard(guard);
  auto done = boost::asio::co_spawn(
      rt.executor(),
      run_guard_task(GuardTaskDeps{rt, guard, connection, lifecycle, proxy, *routes,
                                   [] { return base::Result<bool>(true); },
                                   [&](const std::string& e, const nlohmann::json&) {
                                     std::lock_guard l(events_lock);
                                     events.push_back(e);
                                   }}),
      boost::asio::use_future);
  std::this_thread::sleep_for(100ms);
  // The fake registry is not thread-safe: it is changed only while the guard reads nothing.
  reg.put("ProxyServer", RegValue::sz("http=127.0.0.1:7890"));
  auto started = std::chrono::steady_clock::now();
  enable_proxy_guard(guard);
  // The task stops the guard before it tells the page, so the event is what marks the end.
  auto told = [&] {
    std::lock_guard l(events_lock);
    return !events.empty();
  };
  // Idle, the guard waits without a limit: only the wake-up of the enabling gets it to look. That
  // it looks before its first tick is shown in virtual time above.
  while (!told() && std::chrono::steady_clock::now() - started < 60s) std::this_thread::sleep_for(10ms);
  EXPECT_TRUE(told()) << "the enabled guard never looked";
  EXPECT_FALSE(proxy_guard_status(guard).active);
  {
    std::lock_guard l(events_lock);
    EXPECT_EQ(events, std::vector<std::string>{"system-proxy-released"});
  }
  // The closing wakes the idle guard; without that it would wait for ever.
  close_proxy_guard(guard);
  EXPECT_EQ(done.wait_for(60s), std::future_status::ready);
}

// The program's reader under the live task: a change of the machine's default route reaches the
// guard within its ticks, and forces the full check long before the 30 s it would wait otherwise.
TEST(LiveGuardTask, RouteChangeInTheInventoryForcesTheFullCheck) {
  // The guard reads on its blocking pool while the test changes the routes.
  struct Inventory final : platform::NetworkInventory {
    platform::SysResult<std::vector<platform::Adapter>> adapters() override {
      return std::vector<platform::Adapter>{{"eth0", 2, true, true, "", 0, 0, {{AF_INET, "192.168.1.23", 24}}}};
    }
    platform::SysResult<std::vector<platform::Route>> routes() override {
      std::lock_guard l(m);
      ++reads;
      return std::vector<platform::Route>{{AF_INET, "0.0.0.0", 0, gateway, 2, 25, std::nullopt}};
    }
    std::mutex m;
    std::string gateway = "192.168.1.1";
    int reads = 0;
  } inventory;
  LocalKernelUp kernel;
  platform::TempDir tmp;
  platform::FakePaths paths(tmp.path());
  platform::FakeRegistry reg;
  network::ProxyRuntime lock;
  proxy_guard::Runtime runtime;
  auto& guard = *runtime.shared;
  SystemProxy proxy(reg, paths, lock, guard, kernel);
  auto routes = make_inventory_route_reader(inventory);
  engine::ConnectionGate connection;
  engine::Lifecycle lifecycle;
  base::Runtime rt(base::Runtime::Options{.workers = 2, .blocking_threads = 2});
  std::atomic<bool> checked{false};

  ASSERT_TRUE(proxy.set("current-user", true));
  auto enabled_at = std::chrono::steady_clock::now();
  auto done = boost::asio::co_spawn(rt.executor(),
                                    run_guard_task(GuardTaskDeps{rt, guard, connection, lifecycle, proxy, *routes,
                                                                 [&] {
                                                                   checked = true;
                                                                   // No kernel: the guard steps down.
                                                                   return base::Result<bool>(false);
                                                                 },
                                                                 nullptr}),
                                    boost::asio::use_future);
  auto reads = [&] {
    std::lock_guard l(inventory.m);
    return inventory.reads;
  };
  auto wait_for = [](auto done_yet) {
    auto start = std::chrono::steady_clock::now();
    while (!done_yet() && std::chrono::steady_clock::now() - start < 60s) std::this_thread::sleep_for(10ms);
    return done_yet();
  };
  // The first read is the network the guard starts on.
  ASSERT_TRUE(wait_for([&] { return reads() >= 1; }));
  {
    std::lock_guard l(inventory.m);
    inventory.gateway = "192.168.1.254";
  }
  ASSERT_TRUE(wait_for([&] { return checked.load(); })) << "the route change never forced a check";
  EXPECT_LT(std::chrono::steady_clock::now() - enabled_at, kGuardFullCheckInterval)
      << "only the regular full check looked";
  EXPECT_TRUE(wait_for([&] { return !proxy_guard_status(guard).active; }));
  close_proxy_guard(guard);
  EXPECT_EQ(done.wait_for(60s), std::future_status::ready);
}

TEST(GuardState, TransitionsAndClose) {
  proxy_guard::Runtime runtime;
  auto& g = *runtime.shared;
  EXPECT_EQ(proxy_guard_status(g).generation, 0u);
  enable_proxy_guard(g);
  auto s = proxy_guard_status(g);
  EXPECT_TRUE(s.active);
  EXPECT_FALSE(stop_guard_if_current(g, s.generation + 1));
  EXPECT_TRUE(stop_guard_if_current(g, s.generation));
  EXPECT_FALSE(proxy_guard_status(g).active);
  EXPECT_EQ(proxy_guard_status(g).generation, s.generation + 1);
  request_proxy_guard_check(g);  // inactive: no request kept
  enable_proxy_guard(g);
  EXPECT_FALSE(take_check_request(g, proxy_guard_status(g).generation));
  request_proxy_guard_check(g);
  EXPECT_TRUE(take_check_request(g, proxy_guard_status(g).generation));
  close_proxy_guard(g);
  auto closed = proxy_guard_status(g);
  enable_proxy_guard(g);
  EXPECT_EQ(proxy_guard_status(g).generation, closed.generation);
  EXPECT_FALSE(proxy_guard_status(g).active);
  EXPECT_TRUE(proxy_guard_closed(g));
}

}  // namespace
}  // namespace network
