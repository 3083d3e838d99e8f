/*
 * Runs the connection commands through a real dispatcher on top of the connect harness, from
 * argument parsing to the JSON answer. The fixture registers the commands with its own neighbours
 * and native preparation, which take recent delays from a map and record the node ids they are
 * asked to prepare. Tests store lines, call commands by name and compare answers, kernel process
 * ids and the generation counter. An unchanged process id is the sign that a command did not
 * restart the kernel.
 */
#include "app/commands_connect.h"

#include <future>
#include <map>

#include <gtest/gtest.h>

#include "base/testing/connect_proxy.h"
#include "lines/testing/connect_fixture.h"
#include "network/guard_state.h"
#include "platform/shell/headless_shell.h"

namespace app {
namespace {

using namespace std::chrono_literals;
using nlohmann::json;

// The dispatcher is built from the shell and the harness runtime, so both are declared before it.
struct ConnectCommands : ::testing::Test {
  lines::testing::ConnectHarness h;
  Telemetry telemetry;
  platform::shell::HeadlessShell shell;
  Dispatcher dispatcher{shell, h.runtime};
  // Recent latency results by line id, and the native lines `node_prepare` resolved.
  std::map<std::string, std::uint16_t, std::less<>> recent;
  std::vector<std::string> resolved;
  // Runs after all members are initialised, so neighbours and native, declared further down,
  // already exist when the commands bind references to them.
  ConnectCommands() {
    register_connect_commands(dispatcher, std::make_shared<ConnectCommandDeps>(
                                              ConnectCommandDeps{*h.deps, telemetry, neighbours, native}));
  }
  // The engine stop of the harness and the recent results above.
  struct Neighbours final : ConnectNeighbours {
    explicit Neighbours(ConnectCommands& test) : t(test) {}
    base::Status stop_engine() override { return engine::stop_engine(t.h.stop); }
    // The map's transparent comparator allows the lookup by string_view without building a string.
    // A missing entry means "not measured", not a delay of zero.
    std::optional<std::uint16_t> recent_delay(std::string_view id) override {
      auto it = t.recent.find(id);
      if (it == t.recent.end()) return std::nullopt;
      return it->second;
    }
    ConnectCommands& t;
  } neighbours{*this};
  // Records the native lines node_prepare resolved.
  struct Native final : NativeLinePreparation {
    explicit Native(ConnectCommands& test) : t(test) {}
    base::Status prepare(std::string node_id) override {
      t.resolved.push_back(std::move(node_id));
      return {};
    }
    ConnectCommands& t;
  } native{*this};
  CommandResult call(const std::string& name, json args = json::object()) { return call_on(dispatcher, name, args); }
  // Dispatching answers through a callback; the promise turns that into a return value the test
  // can wait for. Taking the dispatcher as a parameter lets a test use one of its own.
  static CommandResult call_on(Dispatcher& on, const std::string& name, json args) {
    std::promise<CommandResult> settled;
    auto fut = settled.get_future();
    on.dispatch(name, std::move(args), [&settled](CommandResult r) { settled.set_value(std::move(r)); });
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
  // Refused although both halves are off, because this command insists on a running kernel.
  EXPECT_EQ(call("connection_set", {{"systemProxy", false}, {"tun", false}}).error().text, "请先启动线路内核");
  EXPECT_FALSE(network::proxy_guard_status(*h.guard.shared).active);  // disabled before the gate
  // The refused call was still counted: the generation went from 0 to 1.
  EXPECT_EQ((*call("connection_state"))["generation"], 1);
  // This command's mode names a switch, "tun" or "system"/"systemProxy", so a routing mode such as
  // "global" does not fit.
  EXPECT_EQ(call("connection_mode_set", {{"mode", "global"}, {"enabled", true}}).error().text, "连接模式无效");
  EXPECT_EQ(call("connection_mode_set", {{"mode", "tun"}, {"enabled", true}}).error().text, "请先启动线路内核");
  // Turning TUN off with nothing running changes nothing and still answers the status.
  auto off = call("connection_mode_set", {{"mode", "tun"}, {"enabled", false}});
  ASSERT_TRUE(off) << off.error().text;
  EXPECT_EQ((*off)["running"], false);
  EXPECT_EQ((*off)["restarted"], false);
  EXPECT_EQ(call("connection_stats").error().text, "内核未运行");
  EXPECT_EQ(call("node_current").error().text, "内核未运行");
  // No line is stored, yet the answer is about the mode: it is checked before the line is looked
  // up.
  EXPECT_EQ(call("node_connect", {{"id", "a"}, {"mode", "global"}}).error().text, "连接模式无效");
}

TEST_F(ConnectCommands, ConnectionsCommandsOnARunningKernelAndClearingTheAccountsLines) {
  // Both lines lead to the same local proxy, so whichever is picked can connect.
  testsupport::ConnectProxy line;
  h.store_lines({{"a", h.http_line("A", line.port())}, {"b", h.http_line("B", line.port())}});
  auto connected = call("node_initialize", {{"id", "automatic"}});
  ASSERT_TRUE(connected) << connected.error().text;
  // Initialising does not set the current line, while node_current below still finds one by asking
  // the engine.
  EXPECT_FALSE(h.current_line.get());
  auto current = call("node_current");
  ASSERT_TRUE(current) << current.error().text;
  ASSERT_TRUE(current->is_object());
  // The automatic choice may fall on either line, so the test accepts both ids.
  EXPECT_TRUE((*current)["id"] == "a" || (*current)["id"] == "b");
  EXPECT_EQ((*current)["engine"], "pelk");

  int pid = h.kernel_pid();
  // A kernel already runs: initialising again changes nothing.
  EXPECT_EQ(*call("node_initialize", {{"id", "b"}}), "pelk");
  EXPECT_EQ(h.kernel_pid(), pid);

  auto stats = call("connection_stats");
  ASSERT_TRUE(stats) << stats.error().text;
  EXPECT_EQ((*stats)["connectionCount"], 0);
  // The session is the valid one from the statistics, which leaves the malformed id as the reason
  // for the refusal.
  EXPECT_EQ(call("connection_close", {{"session", (*stats)["session"]}, {"id", "x.y"}}).error().text, "连接 ID 无效");

  // The system proxy is switched on and off on the running connection.
  auto on = call("connection_mode_set", {{"mode", "systemProxy"}, {"enabled", true}});
  ASSERT_TRUE(on) << on.error().text;
  EXPECT_EQ((*call("connection_state"))["proxy"]["active"], true);
  // TUN is already off, so asking for it again costs no restart, as the unchanged process id below
  // shows.
  auto off = call("connection_set", {{"systemProxy", false}, {"tun", false}});
  ASSERT_TRUE(off) << off.error().text;
  EXPECT_EQ((*call("connection_state"))["proxy"]["active"], false);
  EXPECT_EQ(h.kernel_pid(), pid);

  // A stored line that is not native is found but needs no preparation, hence null.
  EXPECT_EQ(call("node_prepare", {{"id", "a"}}), json(nullptr));
  EXPECT_EQ(call("account_routes_clear"), json(nullptr));
  // Clearing stopped the kernel as well; the harness reports -1 when none runs.
  EXPECT_EQ(h.kernel_pid(), -1);
  EXPECT_TRUE(lines::read_subscriptions(h.install.paths)->empty());
}

// node_prepare recognises a native line by its protocol and reads kvr_node_id from its parameters.
lines::Node native_line(std::string name, std::string kvr_id) {
  return lines::Node{std::move(name), "vexpath", "kvr.example", 443, base::json::Json{{"kvr_node_id", std::move(kvr_id)}}};
}

TEST_F(ConnectCommands, PreparingAutomaticResolvesTheNativeLineWithTheSmallestRecentDelay) {
  h.store_lines({{"n1", native_line("KVR 1", "kvr-1")}, {"n2", native_line("KVR 2", "kvr-2")},
                 {"n3", native_line("KVR 3", "kvr-3")}});
  // No recent results: the first line.
  EXPECT_EQ(call("node_prepare", {{"id", "automatic"}}), json(nullptr));
  // n1 has no result, n2 has 90 and n3 has 40, so the next call prepares n3, whose node id is
  // kvr-3.
  recent = {{"n2", 90}, {"n3", 40}};
  EXPECT_EQ(call("node_prepare", {{"id", "automatic"}}), json(nullptr));
  // The first entry stems from the call without results, the second from the call with them.
  EXPECT_EQ(resolved, (std::vector<std::string>{"kvr-1", "kvr-3"}));

  // One line that is not native: nothing to prepare.
  h.store_lines({{"n1", native_line("KVR 1", "kvr-1")}, {"h", h.http_line("H", 1)}});
  EXPECT_EQ(call("node_prepare", {{"id", "automatic"}}), json(nullptr));
  // Still the two earlier entries, so the null answer did not hide a preparation.
  EXPECT_EQ(resolved.size(), 2u);
}

TEST_F(ConnectCommands, ABuildWithoutNativeLinesRefusesToPrepareOne) {
  Dispatcher without_native{shell, h.runtime};
  register_connect_commands(without_native,
                            std::make_shared<ConnectCommandDeps>(ConnectCommandDeps{*h.deps, telemetry, neighbours}));
  h.store_lines({{"n1", native_line("KVR 1", "kvr-1")}});
  // A line named by id skips the automatic choice and goes straight to the preparation, which
  // refuses.
  auto answer = call_on(without_native, "node_prepare", {{"id", "n1"}});
  ASSERT_FALSE(answer);
  EXPECT_EQ(answer.error().text, lines::kNativePrepareFailedText);
  // The fixture's own recorder was not reached, so the refusal came from the default.
  EXPECT_TRUE(resolved.empty());
}

}  // namespace
}  // namespace app
