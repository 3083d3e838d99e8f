// The main road end to end: a stored account subscription, connecting a line with the system
// proxy, traffic through the configured proxy and the kernel to a loopback origin, a switch to
// another line on the same kernel, a failed switch that restores the previous line, and a
// disconnect that gives the user's proxy values back exactly.
#include <future>
#include <thread>

#include <gtest/gtest.h>

#include "app/commands_connect.h"
#include "app/commands_engine_run.h"
#include "base/testing/connect_proxy.h"
#include "base/testing/loopback_http.h"
#include "base/testing/test_ports.h"
#include "engine/network_owner.h"
#include "lines/testing/connect_fixture.h"
#include "network/proxy_settings.h"
#include "platform/shell/headless_shell.h"

namespace app {
namespace {

using namespace std::chrono_literals;
using nlohmann::json;
using platform::Hive;
using platform::RegValue;
using testsupport::get_through;
using Origin = testsupport::LoopbackOrigin;

TEST(ConnectEndToEnd, ConnectSwitchRollBackAndDisconnect) {
  // Before anything that runs a kernel, so the port stays this test's until the kernel is gone.
  testsupport::PortLease client_port(engine::kMixedPort);
  if (!client_port.free_within(10s)) GTEST_SKIP() << "the client's port 18888 is taken on this machine";
  lines::testing::ConnectHarness h(engine::kMixedPort);
  testsupport::ConnectProxy line_a, line_b;
  Origin origin;
  h.store_lines({{"a", h.http_line("Line A", line_a.port())}, {"b", h.http_line("Line B", line_b.port())}});

  // The user's own proxy values before the client takes over.
  const std::vector<std::pair<const char*, RegValue>> before = {
      {"ProxyEnable", RegValue::dword(1)},
      {"ProxyServer", RegValue::sz("corp.example:8080")},
      {"ProxyOverride", RegValue::sz("<local>;*.corp.example")},
  };
  for (const auto& [name, v] : before)
    ASSERT_TRUE(h.registry->set_value(Hive::kCurrentUser, platform::kInternetSettingsKey, name, v));
  auto values = [&h] {
    std::vector<std::optional<RegValue>> out;
    for (auto name : {"ProxyEnable", "ProxyServer", "ProxyOverride", "AutoConfigURL"})
      out.push_back(*h.registry->get_value(Hive::kCurrentUser, platform::kInternetSettingsKey, name));
    return out;
  };
  auto original = values();

  platform::shell::HeadlessShell shell;
  Dispatcher dispatcher(shell, h.runtime);
  Telemetry telemetry;
  // The harness's engine stop; no latency results.
  struct Neighbours final : ConnectNeighbours {
    explicit Neighbours(lines::testing::ConnectHarness& harness) : harness_(harness) {}
    base::Status stop_engine() override { return engine::stop_engine(harness_.stop); }
    std::optional<std::uint16_t> recent_delay(std::string_view) override { return std::nullopt; }
    lines::testing::ConnectHarness& harness_;
  } neighbours{h};
  auto connect_deps = std::make_shared<ConnectCommandDeps>(ConnectCommandDeps{*h.deps, telemetry, neighbours});
  register_connect_commands(dispatcher, connect_deps);
  auto run_deps = std::shared_ptr<EngineRunDeps>(new EngineRunDeps{h.runtime, h.gate, h.start, h.stop, unchecked_starts()});
  register_engine_run_commands(dispatcher, run_deps);
  auto call = [&dispatcher](const std::string& name, json args = json::object()) -> CommandResult {
    std::promise<CommandResult> settled;
    auto fut = settled.get_future();
    dispatcher.dispatch(name, std::move(args), [&settled](CommandResult r) { settled.set_value(std::move(r)); });
    if (fut.wait_for(60s) != std::future_status::ready) return base::fail("timed out");
    return fut.get();
  };
  auto through_system_proxy = [&h, &origin] {
    auto state = network::read_registry_proxy_state(*h.registry);
    if (!state || state->enabled != 1u) return std::string("system proxy not enabled");
    auto endpoints = network::parse_proxy_server_list(state->server);
    if (!endpoints || endpoints->empty()) return std::string("no proxy server");
    auto proxy = (*endpoints)[0].host + ":" + std::to_string((*endpoints)[0].port);
    return get_through(proxy, "http://127.0.0.1:" + std::to_string(origin.port()) + "/");
  };
  std::string origin_target = "127.0.0.1:" + std::to_string(origin.port());

  // Connect line A with the system proxy.
  auto connected = call("node_connect", {{"id", "a"}, {"systemProxy", true}});
  ASSERT_TRUE(connected) << connected.error().text;
  EXPECT_EQ(*connected, "pelk");
  EXPECT_EQ(h.current_line.get()->id, "a");
  EXPECT_EQ(through_system_proxy(), "origin");
  EXPECT_EQ(line_a.tunnels(), std::vector<std::string>{origin_target});
  EXPECT_TRUE(line_b.tunnels().empty());
  int pid = h.kernel_pid();
  ASSERT_GT(pid, 0);

  // Switch to line B: the same kernel, new requests through B.
  auto switched = call("node_connect", {{"id", "b"}, {"systemProxy", true}});
  ASSERT_TRUE(switched) << switched.error().text;
  EXPECT_EQ(h.kernel_pid(), pid);
  EXPECT_EQ(h.kernel_choice(), "b");
  EXPECT_EQ(through_system_proxy(), "origin");
  EXPECT_EQ(line_a.tunnels().size(), 1u);
  EXPECT_EQ(line_b.tunnels(), std::vector<std::string>{origin_target});

  // A refresh brought line C; the kernel refuses the new configuration: the switch is undone and
  // line B carries traffic again.
  testsupport::ConnectProxy line_c;
  h.store_lines({{"a", h.http_line("Line A", line_a.port())},
                 {"b", h.http_line("Line B", line_b.port())},
                 {"c", h.http_line("Line C", line_c.port())}});
  (void)h.install.control({{"put_config_status", 500}});
  auto failed = call("node_connect", {{"id", "c"}, {"systemProxy", true}});
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().text, "切换未完成：内核拒绝线路热更新；已恢复原连接");
  (void)h.install.control(json::object());
  EXPECT_EQ(h.kernel_pid(), pid);
  EXPECT_EQ(h.kernel_choice(), "b");
  EXPECT_EQ(h.current_line.get()->id, "b");
  EXPECT_EQ(through_system_proxy(), "origin");
  EXPECT_EQ(line_b.tunnels().size(), 2u);
  EXPECT_TRUE(line_c.tunnels().empty());

  auto state = call("connection_state");
  ASSERT_TRUE(state);
  EXPECT_EQ((*state)["health"], "running");
  EXPECT_EQ((*state)["proxy"]["active"], true);

  // Disconnect: the user's values come back exactly.
  auto stopped = call("core_stop");
  ASSERT_TRUE(stopped) << stopped.error().text;
  EXPECT_EQ(values(), original);
  EXPECT_EQ(h.kernel_pid(), -1);
  EXPECT_TRUE(engine::probe_port_free({"127.0.0.1", engine::kMixedPort, false}));
}

}  // namespace
}  // namespace app
