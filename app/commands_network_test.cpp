#include "app/commands_network.h"

#include <future>

#include <gtest/gtest.h>

#include "network/guard_state.h"
#include "platform/fakes/paths_fake.h"
#include "platform/fakes/registry_fake.h"
#include "platform/fakes/temp_dir.h"
#include "platform/shell/headless_shell.h"

namespace app {
namespace {

using namespace std::chrono_literals;
using nlohmann::json;

class RunningKernel final : public network::KernelView {
 public:
  bool hosted_session() override { return false; }
  std::unique_lock<std::mutex> lock_engine_state() override { return std::unique_lock(lock_); }
  bool local_kernel_running() override { return true; }
  bool proxy_port_ready() override { return true; }

 private:
  std::mutex lock_;
};

class NetworkCommandsTest : public ::testing::Test {
 protected:
  NetworkCommandsTest() {
    registry_.put("ProxyEnable", platform::RegValue::dword(0));
    registry_.put("ProxyServer", platform::RegValue::sz("corp:80"));
    register_network_commands(dispatcher_, NetworkCommandDeps{runtime_, proxy_, *guard_.shared, [this] {
                                                                return policy_allows_
                                                                           ? base::Status()
                                                                           : base::fail("此连接入口已被管理员关闭");
                                                              }});
  }

  CommandResult call(const std::string& name, json args = json::object()) {
    std::promise<CommandResult> settled;
    auto fut = settled.get_future();
    Invocation inv{name, std::move(args), "main", [&settled](CommandResult r) { settled.set_value(std::move(r)); }};
    if (!dispatcher_.dispatch_command(std::move(inv))) return base::fail("not found");
    if (fut.wait_for(10s) != std::future_status::ready) return base::fail("timed out");
    return fut.get();
  }

  platform::TempDir tmp_;
  platform::FakePaths paths_{tmp_.path()};
  platform::FakeRegistry registry_;
  network::ProxyRuntime proxy_runtime_;
  proxy_guard::Runtime guard_;
  RunningKernel kernel_;
  network::SystemProxy proxy_{registry_, paths_, proxy_runtime_, *guard_.shared, kernel_};
  bool policy_allows_ = true;
  platform::shell::HeadlessShell shell_;
  base::Runtime runtime_{base::Runtime::Options{.workers = 2, .blocking_threads = 1}};
  Dispatcher dispatcher_{shell_, runtime_};
};

TEST_F(NetworkCommandsTest, ServicesAndStatus) {
  EXPECT_EQ(call("system_proxy_services"), json::array({"current-user"}));
  EXPECT_EQ(call("system_proxy_status"),
            json::parse(R"({"active":false,"recovery":false,"service":"current-user","conflict":false,"guardEnabled":false})"));
}

TEST_F(NetworkCommandsTest, SetAndRestoreThroughTheCommands) {
  policy_allows_ = false;
  auto refused = call("system_proxy_set", {{"service", "current-user"}, {"enabled", true}});
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().text, "此连接入口已被管理员关闭");
  EXPECT_EQ(registry_.writes, 0);

  policy_allows_ = true;
  EXPECT_EQ(call("system_proxy_set", {{"service", "current-user"}, {"enabled", true}}), json(nullptr));
  EXPECT_EQ(call("system_proxy_status"),
            json::parse(R"({"active":true,"recovery":true,"service":"current-user","conflict":false,"guardEnabled":true})"));
  auto kept = call("system_proxy_release");
  ASSERT_FALSE(kept);
  EXPECT_EQ(kept.error().text, "系统代理仍指向本客户端，请先恢复原代理");

  // The front end's restore names no service.
  EXPECT_EQ(call("system_proxy_set", {{"service", ""}, {"enabled", false}}), json(nullptr));
  auto state = network::read_registry_proxy_state(registry_);
  EXPECT_EQ(state->server, "corp:80");
  EXPECT_EQ(state->enabled, 0u);
  EXPECT_EQ(call("system_proxy_release"), json(nullptr));

  auto wrong = call("system_proxy_set", {{"service", "all-users"}, {"enabled", false}});
  ASSERT_FALSE(wrong);
  EXPECT_EQ(wrong.error().text, "Windows 仅支持当前用户代理");
}

}  // namespace
}  // namespace app
