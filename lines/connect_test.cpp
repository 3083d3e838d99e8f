#include "lines/connect.h"

#include <future>
#include <mutex>
#include <utility>

#include <gtest/gtest.h>

#include "base/testing/connect_proxy.h"
#include "engine/engine_stop.h"
#include "engine/runtime_config.h"
#include "settings/overlay.h"
#include "lines/local_rules.h"
#include "lines/testing/connect_fixture.h"
#include "updates/constants.h"

namespace lines {
namespace {

using nlohmann::json;

TEST(SameKernelConfig, IgnoresOnlyTheControllerKeys) {
  json a = {{"mixed-port", 1}, {"secret", "x"}, {"external-controller", "127.0.0.1:1"}, {"external-ui", ""},
            {"experimental", {{"clash_api", {{"secret", "s"}, {"external_controller", "c"}, {"ui", 1}}}}}};
  json b = {{"mixed-port", 1}, {"experimental", {{"clash_api", {{"ui", 1}}}}}};
  EXPECT_TRUE(same_kernel_config(a.dump(), b.dump()));
  b["mixed-port"] = 1.0;
  EXPECT_FALSE(same_kernel_config(a.dump(), b.dump()));
  EXPECT_FALSE(same_kernel_config("[]", "[]"));
  EXPECT_FALSE(same_kernel_config("{", "{"));
  // Each pair both ways, as text and against a built document.
  struct Case {
    json a, b;
    bool same;
  };
  const std::vector<Case> cases = {
      {{{"a", 1}}, {{"a", 1}, {"secret", "y"}, {"external-ui", ""}}, true},
      {{{"a", 1}, {"z", 2}}, {{"a", 1}, {"secret", "y"}, {"z", 2}}, true},
      {{{"a", 1}}, {{"a", 1}, {"b", 2}}, false},
      {{{"a", 1}, {"secret", "x"}}, {{"b", 1}, {"secret", "x"}}, false},
      {{{"experimental", {{"clash_api", {{"secret", "s"}}}}}}, {{"experimental", {{"clash_api", json::object()}}}}, true},
      {{{"experimental", {{"clash_api", {{"ui", 1}}}}}}, {{"experimental", {{"clash_api", {{"ui", 2}}}}}}, false},
      {{{"experimental", {{"clash_api", "x"}}}}, {{"experimental", {{"clash_api", "x"}}}}, true},
      {{{"experimental", {{"clash_api", {{"secret", "s"}}}}}}, {{"experimental", {{"clash_api", "x"}}}}, false},
      {{{"experimental", {{"other", {{"secret", "s"}}}}}}, {{"experimental", {{"other", json::object()}}}}, false},
      {{{"nested", {{"secret", "s"}}}}, {{"nested", json::object()}}, false},
      {{{"a", 1}}, {{"a", -1}}, false},
      {{{"a", 5}}, {{"a", 5u}}, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.a.dump() + " / " + c.b.dump());
    EXPECT_EQ(same_kernel_config(c.a.dump(), c.b.dump()), c.same);
    EXPECT_EQ(same_kernel_config(c.b.dump(), c.a.dump()), c.same);
    EXPECT_EQ(same_kernel_document(c.a.dump(), c.b), c.same);
    EXPECT_EQ(same_kernel_document(c.b.dump(2), c.a), c.same);
  }
  EXPECT_FALSE(same_kernel_document("{", json::object()));
  EXPECT_FALSE(same_kernel_document("{}", json::array()));
  EXPECT_EQ(describe_switch_failure("E", base::Status()), "切换未完成：E；已恢复原连接");
  EXPECT_EQ(describe_switch_failure("E", base::fail("R")), "切换未完成：E；恢复原连接失败：R");
}

struct Connect : ::testing::Test {
  testing::ConnectHarness h;
  testsupport::ConnectProxy line;
  void SetUp() override {
    h.store_lines({{"a", h.http_line("A", line.port())}, {"b", h.http_line("B", line.port())}});
  }
};

// The shipped rule step for the built-in split lists, with the kernel moved to the harness's port;
// it answers both forms, so a connect builds the configuration as a document.
struct SplitListRules final : RuleApplier {
  explicit SplitListRules(std::uint16_t kernel_port) : port(kernel_port) {}
  base::Result<std::string> apply(std::string_view, std::string_view config, const settings::Settings& s) override {
    auto text = TRY(build_local_split_config(config, s, slot));
    auto doc = TRY(base::json::parse(text));
    doc["mixed-port"] = port;
    return base::json::dump(doc);
  }
  std::optional<base::Result<json>> apply_document(std::string_view, std::string_view config,
                                                   const settings::Settings& s) override {
    auto doc = build_local_split_document(config, s, slot);
    if (doc) (*doc)["mixed-port"] = port;
    return doc;
  }
  PolicySlot slot;
  std::uint16_t port;
};

// The kernel receives, byte for byte, what the same steps taken on text one after the other give.
TEST_F(Connect, TheKernelGetsTheTextOfTheStepsTakenOnText) {
  SplitListRules rules(h.mixed);
  rules.slot.replace(h.policy);
  h.fakes.rules = &rules;
  for (std::string id : {std::string("a"), std::string(kAutomaticLineId)}) {
    SCOPED_TRACE(id);
    ASSERT_TRUE(h.connect({.id = id, .system_proxy = false}));
    std::string received;
    {
      std::lock_guard lock(h.engine.local_kernel_lock);
      received = *h.engine.local_kernel->config;
    }
    ASSERT_TRUE(engine::stop_kernel(h.stop, false));

    auto subscriptions = read_subscriptions(h.install.paths).value();
    auto built = build_connect_config(subscriptions, h.deps->refresh_address, id, h.automatic).value();
    auto text = rules.apply(built.id, built.config, settings::Settings{}).value();
    text = add_account_lines(text, id, subscriptions, h.deps->refresh_address).value();
    auto doc = base::json::parse(text).value();
    ASSERT_TRUE(NoNativeLineEntries().fill(doc, {}));
    auto runtime = engine::prepare_runtime_config(doc.dump()).value();
    // The controller's port and secret are drawn anew for each start.
    auto kernel_doc = base::json::parse(received).value();
    for (auto [ours, theirs] : {std::pair{runtime.endpoint.address, kernel_doc["external-controller"].get<std::string>()},
                                std::pair{runtime.endpoint.secret, kernel_doc["secret"].get<std::string>()}}) {
      auto at = runtime.text.find("\"" + ours + "\"");
      ASSERT_NE(at, std::string::npos);
      runtime.text.replace(at + 1, ours.size(), theirs);
    }
    EXPECT_GT(received.size(), 100u * 1024);
    EXPECT_TRUE(received == runtime.text) << "the kernel's configuration differs from the text steps' one";
  }
}

TEST_F(Connect, RequestChecksComeBeforeAnyWork) {
  EXPECT_EQ(h.connect({.id = "a", .mode = "global"}).error().text, kModeInvalidText);
  h.policy.allow_system_proxy = false;
  EXPECT_EQ(h.connect({.id = "a"}).error().text, kEntranceClosedText);
  EXPECT_EQ(h.connect({.id = "a", .system_proxy = false}).error().text, kEntranceClosedText);
  h.policy.allow_system_proxy = true;
  EXPECT_EQ(h.connect({.id = "a", .mode = "tun"}).error().text, kEntranceClosedText);
  h.updates.force = true;
  EXPECT_EQ(h.connect({.id = "a"}).error().text, updates::kForcedUpdatePendingText);
  h.updates.force = false;
  h.lifecycle.exiting = true;
  EXPECT_EQ(h.connect({.id = "a"}).error().text, "客户端正在退出，已取消启动");
  h.lifecycle.exiting = false;
  EXPECT_EQ(h.connect({.id = "zz", .system_proxy = false}).error().text, kLineMissingText);
  EXPECT_EQ(h.kernel_pid(), -1);
  EXPECT_EQ(h.generation.load(), 0u);
}

TEST_F(Connect, NoChangeHotSwitchRefreshKeepAndFullSwitchForNewSettings) {
  ASSERT_TRUE(h.connect({.id = "a", .system_proxy = false}));
  int pid = h.kernel_pid();
  auto generation = h.generation.load();
  EXPECT_EQ(h.current_line.get()->id, "a");

  // The same line again: nothing restarts and no generation is counted.
  ASSERT_TRUE(h.connect({.id = "a", .system_proxy = false}));
  EXPECT_EQ(h.kernel_pid(), pid);
  EXPECT_EQ(h.generation.load(), generation);

  // Another line: in place.
  ASSERT_TRUE(h.connect({.id = "b", .system_proxy = false}));
  EXPECT_EQ(h.kernel_pid(), pid);
  EXPECT_EQ(h.kernel_choice(), "b");
  EXPECT_EQ(h.generation.load(), generation + 1);

  // The running line vanished from a refreshed list: kept while it is the current line.
  h.store_lines({{"a", h.http_line("A", line.port())}});
  ASSERT_TRUE(h.connect({.id = "b", .system_proxy = false, .refresh_only = true}));
  EXPECT_EQ(h.kernel_choice(), "b");
  EXPECT_EQ(h.connect({.id = "c", .system_proxy = false, .refresh_only = true}).error().text, kLineMissingText);

  // Changed settings always go through the preflight and the switch, even for the same line.
  generation = h.generation.load();
  (void)h.install.control({{"test_fail", "scripted refusal"}});
  auto refused = h.connect({.id = "a", .system_proxy = false, .apply_settings = true});
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().text, "切换未完成：配置校验失败，请检查线路参数；已恢复原连接");
  (void)h.install.control(nlohmann::json::object());
  auto applied = h.connect({.id = "a", .system_proxy = false, .apply_settings = true});
  ASSERT_TRUE(applied) << applied.error().text;
  EXPECT_EQ(h.kernel_choice(), "a");
  EXPECT_EQ(h.generation.load(), generation + 2);
}

TEST_F(Connect, AFailedFullSwitchRestoresThePreviousKernel) {
  ASSERT_TRUE(h.connect({.id = "a", .system_proxy = false}));
  int pid = h.kernel_pid();
  (void)h.install.control({{"test_fail", "scripted refusal"}});
  auto failed = h.connect({.id = "b", .system_proxy = false, .apply_settings = true});
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().text, "切换未完成：配置校验失败，请检查线路参数；已恢复原连接");
  EXPECT_EQ(h.kernel_pid(), pid);
  EXPECT_EQ(h.kernel_choice(), "a");
  EXPECT_EQ(h.current_line.get()->id, "a");
}

// The engine lock may be held for seconds (a configuration test, a whole start). A connect waits
// for it on the blocking pool, so the runtime's workers stay free meanwhile: with one worker, a
// task started while the connect waits still runs.
base::Task<void> answer(std::shared_ptr<std::promise<void>> done) {
  done->set_value();
  co_return;
}

base::Task<void> connect_into(ConnectDeps& deps, std::shared_ptr<std::promise<base::Result<std::string>>> out) {
  auto task = connect_line(deps, ConnectRequest{.id = "a", .system_proxy = false});
  out->set_value(co_await std::move(task));
}

TEST_F(Connect, AConnectWaitsForTheEngineLockOffTheRuntimesWorkers) {
  base::Runtime one{base::Runtime::Options{.workers = 1, .blocking_threads = 4}};
  auto reached = std::make_shared<std::promise<void>>();
  auto reached_once = std::make_shared<std::once_flag>();
  ConnectDeps deps{.runtime = one, .gate = h.gate, .lifecycle = h.lifecycle, .engine = h.engine,
                   .service = h.service, .start = h.start, .stop = h.stop, .proxy = *h.proxy,
                   .guard = *h.guard.shared, .paths = h.install.paths, .refresh_address = h.deps->refresh_address,
                   .current_line = h.current_line, .automatic = h.automatic, .hosted = h.no_service,
                   .native = h.no_native, .settings = h.fakes, .rules = h.fakes, .latency = h.fakes,
                   .updates = h.updates, .policy = h.fakes, .diagnostics = h.fakes,
                   .generation = h.generation};
  // The policy is the last step before the running kernel is read under the engine lock.
  h.on_policy = [reached, reached_once] { std::call_once(*reached_once, [&] { reached->set_value(); }); };
  auto connected = std::make_shared<std::promise<base::Result<std::string>>>();
  auto result = connected->get_future();
  {
    std::unique_lock engine_lock(h.engine.local_kernel_lock);
    one.spawn(connect_into(deps, connected));
    ASSERT_EQ(reached->get_future().wait_for(std::chrono::seconds(30)), std::future_status::ready);
    auto done = std::make_shared<std::promise<void>>();
    auto ran = done->get_future();
    one.spawn(answer(done));
    // A worker blocked on the engine lock would never run it while the lock is held.
    EXPECT_EQ(ran.wait_for(std::chrono::seconds(30)), std::future_status::ready)
        << "the only worker is blocked on the engine lock";
  }
  ASSERT_EQ(result.wait_for(std::chrono::seconds(60)), std::future_status::ready);
  auto answered = result.get();
  ASSERT_TRUE(answered) << answered.error().text;
  EXPECT_EQ(h.kernel_choice(), "a");
  one.shutdown();
}

// A native line's check of the kernel is the start's: the connect runs what that check opened and
// hashed and does not look at the file again (here it is moved away in between).
TEST_F(Connect, TheKernelANativeLineCheckedIsTheOneStarted) {
  struct CheckThenMove final : NativeLineEntries {
    std::filesystem::path executable;
    base::Status fill(Json&, const KernelReady& kernel_ready) override {
      TRY_STATUS(kernel_ready());
      std::filesystem::rename(executable, executable.string() + ".moved");
      return {};
    }
  } native;
  native.executable = engine::kernel_executable_path(h.install.paths).value();
  ConnectDeps deps{.runtime = h.runtime, .gate = h.gate, .lifecycle = h.lifecycle, .engine = h.engine,
                   .service = h.service, .start = h.start, .stop = h.stop, .proxy = *h.proxy,
                   .guard = *h.guard.shared, .paths = h.install.paths, .refresh_address = h.deps->refresh_address,
                   .current_line = h.current_line, .automatic = h.automatic, .hosted = h.no_service,
                   .native = native, .settings = h.fakes, .rules = h.fakes, .latency = h.fakes,
                   .updates = h.updates, .policy = h.fakes, .diagnostics = h.fakes, .generation = h.generation};
  auto connected = h.run(connect_line(deps, {.id = "a", .system_proxy = false}));
  ASSERT_TRUE(connected) << connected.error().text;
  EXPECT_EQ(h.kernel_choice(), "a");
  EXPECT_FALSE(std::filesystem::exists(native.executable));
}

// The kernel executable is hashed at most once a connect: a native line's check or the preflight
// hands its launch to the start, and a hot update, which starts nothing, checks no kernel at all.
TEST_F(Connect, AConnectChecksTheKernelAtMostOnceAndAHotUpdateNotAtAll) {
  struct CountingStages final : engine::StageTimer {
    std::mutex lock;
    int checks = 0;
    std::shared_ptr<void> time(std::string stage) override {
      std::lock_guard guard(lock);
      if (stage == engine::kStartIntegrityStage) ++checks;
      return nullptr;
    }
    int taken() {
      std::lock_guard guard(lock);
      return std::exchange(checks, 0);
    }
  } stages;
  // Every line counts as a native one: its preparation asks for the kernel.
  struct AsksForTheKernel final : NativeLineEntries {
    base::Status fill(Json&, const KernelReady& kernel_ready) override { return kernel_ready(); }
  } asks;
  // The rule step with a log level the test changes: another level cannot go in place.
  struct LevelRules final : RuleApplier {
    explicit LevelRules(std::uint16_t kernel_port) : port(kernel_port) {}
    base::Result<std::string> apply(std::string_view, std::string_view config, const settings::Settings& s) override {
      auto overlaid = TRY(settings::apply_advanced_overlay(config, s, ""));
      auto doc = TRY(base::json::parse(overlaid));
      doc["mixed-port"] = port;
      doc["log-level"] = level;
      return base::json::dump(doc);
    }
    std::uint16_t port;
    std::string level = "info";
  } rules(h.mixed);
  h.fakes.rules = &rules;
  engine::LocalStartEnv start{h.lifecycle, h.engine, h.service, h.install.paths, *h.locks, *h.processes, h.fakes, stages};
  start.ports = h.start.ports;
  start.readiness = h.start.readiness;
  start.controller_limits = h.start.controller_limits;
  start.test_options = h.start.test_options;
  for (NativeLineEntries* native : std::initializer_list<NativeLineEntries*>{&h.no_native, &asks}) {
    ConnectDeps deps{.runtime = h.runtime, .gate = h.gate, .lifecycle = h.lifecycle, .engine = h.engine,
                     .service = h.service, .start = start, .stop = h.stop, .proxy = *h.proxy,
                     .guard = *h.guard.shared, .paths = h.install.paths, .refresh_address = h.deps->refresh_address,
                     .current_line = h.current_line, .automatic = h.automatic, .hosted = h.no_service,
                     .native = *native, .settings = h.fakes, .rules = h.fakes, .latency = h.fakes,
                     .updates = h.updates, .policy = h.fakes, .diagnostics = h.fakes, .generation = h.generation};
    const bool asking = native == &asks;
    // A native line is connected as a native line would be; the others through the plain path.
    const std::string first = asking ? "a" : "b";
    const std::string second = asking ? "b" : "a";
    ASSERT_TRUE(engine::stop_engine(h.stop));
    (void)stages.taken();

    // Nothing runs: the kernel is checked once, for the start.
    auto started = h.run(connect_line(deps, {.id = first, .system_proxy = false}));
    ASSERT_TRUE(started) << started.error().text;
    EXPECT_EQ(stages.taken(), 1) << asking;
    // In place: nothing starts, nothing is checked.
    const int pid = h.kernel_pid();
    auto moved = h.run(connect_line(deps, {.id = second, .system_proxy = false}));
    ASSERT_TRUE(moved) << moved.error().text;
    EXPECT_EQ(h.kernel_pid(), pid) << asking;
    EXPECT_EQ(stages.taken(), 0) << asking;
    // A configuration the running kernel cannot take in place: the preflight and the start that
    // follows share one check.
    rules.level = rules.level == "info" ? "warning" : "info";
    auto switched = h.run(connect_line(deps, {.id = first, .system_proxy = false}));
    ASSERT_TRUE(switched) << switched.error().text;
    EXPECT_NE(h.kernel_pid(), pid) << asking;
    EXPECT_EQ(h.kernel_choice(), first) << asking;
    EXPECT_EQ(stages.taken(), 1) << asking;
  }
}

TEST_F(Connect, TheServiceStatusDecidesTheHostingWhenNothingRuns) {
  struct Service final : HostedKernel {
    base::Result<std::string> set_config_tun(std::string_view c, const settings::Settings&, bool) override { return std::string(c); }
    base::Result<bool> hot_update(const std::string&) override { return false; }
    base::Status start(const std::string&, std::shared_ptr<engine::NetworkOwnerGuard>) override { return base::fail("x"); }
    base::Status switch_tun(bool) override { return base::fail("x"); }
    ServiceState state;
    base::Result<ServiceState> service_status() override { return state; }
  } service;
  service.state = ServiceState{"needsUpdate", false, "后台服务需要更新"};
  ConnectDeps deps{.runtime = h.runtime, .gate = h.gate, .lifecycle = h.lifecycle, .engine = h.engine,
                   .service = h.service, .start = h.start, .stop = h.stop, .proxy = *h.proxy,
                   .guard = *h.guard.shared, .paths = h.install.paths, .refresh_address = h.deps->refresh_address,
                   .current_line = h.current_line, .automatic = h.automatic, .hosted = service, .native = h.no_native,
                   .settings = h.fakes, .rules = h.fakes, .latency = h.fakes, .updates = h.updates,
                   .policy = h.fakes, .diagnostics = h.fakes, .generation = h.generation};
  EXPECT_EQ(h.run(connect_line(deps, {.id = "a", .system_proxy = false})).error().text, "后台服务需要更新");
  EXPECT_EQ(h.kernel_pid(), -1);
}

}  // namespace
}  // namespace lines
