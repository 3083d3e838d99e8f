#include "app/commands_engine_run.h"

#include <future>

#include <gtest/gtest.h>

#include "engine/page_config.h"
#include "engine/test_kernel.h"
#include "platform/shell/headless_shell.h"

namespace app {
namespace {

using namespace std::chrono_literals;
using nlohmann::json;

class EngineRunCommandsTest : public ::testing::Test, public engine::StopNeighbours, public StartChecks {
 protected:
  EngineRunCommandsTest() {
    deps_ = std::shared_ptr<EngineRunDeps>(new EngineRunDeps{
        runtime_, gate_,
        engine::LocalStartEnv{lifecycle_, engine_, service_, install_.paths, *locks_, *processes_, start_release_},
        engine::EngineStopEnv{engine_, service_, *this}, *this});
    deps_->start.ports = engine::ClientPorts{port_, engine::testing::free_port()};
    deps_->page_config_port = port_;
    deps_->start.test_options.env_add = install_.control(json::object());
    register_engine_run_commands(dispatcher_, deps_);
  }
  ~EngineRunCommandsTest() override { (void)engine::stop_engine(deps_->stop); }

  // The stop's neighbours count what the commands make them do.
  void cancel_latency_tests() override { ++latency_cancels_; }
  void disable_proxy_guard() override {}
  base::Status release_system_proxy() override {
    ++releases_;
    return {};
  }
  base::Status stop_service_kernel() override { return {}; }
  // The start's checks answer what the test set.
  base::Result<bool> allow_mode_change() override { return allow_; }
  base::Result<std::string> effective_rule_source() override { return source_; }

  CommandResult call(const std::string& name, json args = json::object()) {
    std::promise<CommandResult> settled;
    auto fut = settled.get_future();
    Invocation inv{name, std::move(args), "main", [&settled](CommandResult r) { settled.set_value(std::move(r)); }};
    if (!dispatcher_.dispatch_command(std::move(inv))) return base::fail("not found");
    if (fut.wait_for(30s) != std::future_status::ready) return base::fail("timed out");
    return fut.get();
  }
  json start_args() { return {{"engine", "pelk"}, {"config", engine::testing::good_config(port_).dump()}}; }

  engine::testing::Install install_;
  std::uint16_t port_ = engine::testing::free_port();
  Lifecycle lifecycle_;
  ConnectionGate gate_;
  engine::Runtime engine_;
  tun_service::Runtime service_;
  std::unique_ptr<platform::Locks> locks_ = platform::make_linux_locks(install_.paths);
  std::unique_ptr<platform::ChildProcesses> processes_ = platform::make_linux_child_processes();
  base::Result<bool> allow_ = true;
  base::Result<std::string> source_ = std::string("default");
  int releases_ = 0;
  int latency_cancels_ = 0;
  struct StartRelease final : engine::SystemProxyRelease {
    base::Status release_system_proxy() override { return {}; }
  } start_release_;
  platform::shell::HeadlessShell shell_;
  base::Runtime runtime_{base::Runtime::Options{.workers = 2, .blocking_threads = 2}};
  Dispatcher dispatcher_{shell_, runtime_};
  std::shared_ptr<EngineRunDeps> deps_;
};

TEST_F(EngineRunCommandsTest, StartAndStopThroughTheBridge) {
  EXPECT_EQ(call("core_start", start_args()), json(nullptr));
  auto status = engine::engine_runtime_state(engine_, service_);
  ASSERT_TRUE(status);
  EXPECT_TRUE(status->running);
  EXPECT_EQ(call("core_start", start_args()).error().text, engine::kKernelAlreadyRunning);
  EXPECT_EQ(call("core_stop"), json(nullptr));
  EXPECT_FALSE(engine::engine_runtime_state(engine_, service_)->running);
  EXPECT_EQ(releases_, 1);
  EXPECT_EQ(latency_cancels_, 1);
  // Stopping with nothing running still succeeds.
  EXPECT_EQ(call("core_stop"), json(nullptr));
  EXPECT_FALSE(gate_.gate.held());
}

TEST_F(EngineRunCommandsTest, ThePolicyDecidesWhetherTheFrontEndMayStart) {
  struct Case {
    base::Result<bool> allow;
    base::Result<std::string> source;
    std::string want;
  };
  std::vector<Case> cases = {
      {false, std::string("default"), std::string(kStartFromLinesPage)},
      {true, std::string("airport"), std::string(kStartFromLinesPage)},
      {base::fail("策略不可用"), std::string("default"), "策略不可用"},
      {true, base::fail("规则来源不可用"), "规则来源不可用"},
  };
  for (const auto& c : cases) {
    allow_ = c.allow;
    source_ = c.source;
    auto refused = call("core_start", start_args());
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().text, c.want);
    EXPECT_FALSE(engine_.local_kernel);
  }
}

// A configuration from the page that would listen beyond the client's port on the loopback, or
// name a file, is refused before anything starts: no kernel, not even its log file.
TEST_F(EngineRunCommandsTest, APageConfigurationListeningBeyondTheClientsPortNeverStartsAKernel) {
  const std::uint16_t other = engine::testing::free_port();
  const std::vector<std::pair<std::string, json>> forms = {
      {"allow-lan", {{"allow-lan", true}, {"bind-address", "*"}}},
      {"bind-address", {{"bind-address", "0.0.0.0"}}},
      {"listeners", {{"listeners", {{{"name", "lan"}, {"type", "mixed"}, {"port", other}, {"listen", "0.0.0.0"}}}}}},
      {"tun.enable", {{"tun", {{"enable", true}, {"stack", "system"}}}}},
      {"socks-port", {{"socks-port", other}}},
      {"external-controller", {{"external-controller", "0.0.0.0:" + std::to_string(other)}}},
      {"rule-providers.r.path",
       {{"rule-providers", {{"r", {{"type", "file"}, {"behavior", "domain"}, {"path", "/etc/hosts"}}}}}}},
  };
  for (const auto& [key, extra] : forms) {
    SCOPED_TRACE(key);
    json config = engine::testing::good_config(port_);
    config.update(extra);
    auto refused = call("core_start", {{"engine", "pelk"}, {"config", config.dump()}});
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().text, engine::page_config_refusal(key));
    EXPECT_FALSE(engine_.local_kernel);
    EXPECT_FALSE(std::filesystem::exists(install_.work_dir() / "runtime.log"));
    EXPECT_TRUE(engine::probe_port_free({"127.0.0.1", port_, false}));
  }
  // The client's own port alone still starts.
  json other_port = engine::testing::good_config(other);
  EXPECT_EQ(call("core_start", {{"engine", "pelk"}, {"config", other_port.dump()}}).error().text,
            engine::page_config_refusal("mixed-port"));
  EXPECT_EQ(call("core_start", start_args()), json(nullptr));
}

}  // namespace
}  // namespace app
