#include "app/commands_connect.h"

#include <future>

#include <gtest/gtest.h>

#include "base/testing/connect_proxy.h"
#include "lines/testing/connect_fixture.h"
#include "network/guard_state.h"
#include "platform/shell/headless_shell.h"

namespace app {
namespace {

using namespace std::chrono_literals;
using nlohmann::json;

struct ConnectCommands : ::testing::Test {
  lines::testing::ConnectHarness h;
  Telemetry telemetry;
  platform::shell::HeadlessShell shell;
  Dispatcher dispatcher{shell, h.runtime};
  ConnectCommands() {
    register_connect_commands(dispatcher, std::make_shared<ConnectCommandDeps>(ConnectCommandDeps{
                                              *h.deps, telemetry, [this] { return engine::stop_engine(h.stop); }}));
  }
  CommandResult call(const std::string& name, json args = json::object()) {
    std::promise<CommandResult> settled;
    auto fut = settled.get_future();
    dispatcher.dispatch(name, std::move(args), [&settled](CommandResult r) { settled.set_value(std::move(r)); });
    if (fut.wait_for(60s) != std::future_status::ready) return base::fail("timed out");
    return fut.get();
  }
};

TEST_F(ConnectCommands, WithoutAKernel) {
  auto state = call("connection_state");
  ASSERT_TRUE(state) << state.error().text;
  EXPECT_EQ((*state)["health"], "stopped");
  EXPECT_EQ((*state)["runtime"]["running"], false);
  EXPECT_EQ((*state)["proxy"]["active"], false);
  EXPECT_TRUE((*state)["error"].is_null());
  EXPECT_TRUE((*state)["proxyError"].is_null());
  EXPECT_EQ((*state)["generation"], 0);

  network::enable_proxy_guard(*h.guard.shared);
  EXPECT_EQ(call("connection_set", {{"systemProxy", false}, {"tun", false}}).error().text, "请先启动线路内核");
  EXPECT_FALSE(network::proxy_guard_status(*h.guard.shared).active);  // disabled before the gate
  EXPECT_EQ((*call("connection_state"))["generation"], 1);
  EXPECT_EQ(call("connection_mode_set", {{"mode", "global"}, {"enabled", true}}).error().text, "连接模式无效");
  EXPECT_EQ(call("connection_mode_set", {{"mode", "tun"}, {"enabled", true}}).error().text, "请先启动线路内核");
  // Turning TUN off with nothing running changes nothing and still answers the status.
  auto off = call("connection_mode_set", {{"mode", "tun"}, {"enabled", false}});
  ASSERT_TRUE(off) << off.error().text;
  EXPECT_EQ((*off)["running"], false);
  EXPECT_EQ((*off)["restarted"], false);
  EXPECT_EQ(call("connection_stats").error().text, "内核未运行");
  EXPECT_EQ(call("node_current").error().text, "内核未运行");
  EXPECT_EQ(call("node_connect", {{"id", "a"}, {"mode", "global"}}).error().text, "连接模式无效");
}

TEST_F(ConnectCommands, ConnectionsCommandsOnARunningKernelAndClearingTheAccountsLines) {
  testsupport::ConnectProxy line;
  h.store_lines({{"a", h.http_line("A", line.port())}, {"b", h.http_line("B", line.port())}});
  auto connected = call("node_initialize", {{"id", "automatic"}});
  ASSERT_TRUE(connected) << connected.error().text;
  EXPECT_FALSE(h.current_line.get());
  auto current = call("node_current");
  ASSERT_TRUE(current) << current.error().text;
  ASSERT_TRUE(current->is_object());
  EXPECT_TRUE((*current)["id"] == "a" || (*current)["id"] == "b");
  EXPECT_EQ((*current)["engine"], "pelk");

  int pid = h.kernel_pid();
  // A kernel already runs: initialising again changes nothing.
  EXPECT_EQ(*call("node_initialize", {{"id", "b"}}), "pelk");
  EXPECT_EQ(h.kernel_pid(), pid);

  auto stats = call("connection_stats");
  ASSERT_TRUE(stats) << stats.error().text;
  EXPECT_EQ((*stats)["connectionCount"], 0);
  EXPECT_EQ(call("connection_close", {{"session", (*stats)["session"]}, {"id", "x.y"}}).error().text, "连接 ID 无效");

  // The system proxy is switched on and off on the running connection.
  auto on = call("connection_mode_set", {{"mode", "systemProxy"}, {"enabled", true}});
  ASSERT_TRUE(on) << on.error().text;
  EXPECT_EQ((*call("connection_state"))["proxy"]["active"], true);
  auto off = call("connection_set", {{"systemProxy", false}, {"tun", false}});
  ASSERT_TRUE(off) << off.error().text;
  EXPECT_EQ((*call("connection_state"))["proxy"]["active"], false);
  EXPECT_EQ(h.kernel_pid(), pid);

  EXPECT_EQ(call("node_prepare", {{"id", "a"}}), json(nullptr));
  EXPECT_EQ(call("account_routes_clear"), json(nullptr));
  EXPECT_EQ(h.kernel_pid(), -1);
  EXPECT_TRUE(lines::read_subscriptions(h.install.paths)->empty());
}

}  // namespace
}  // namespace app
