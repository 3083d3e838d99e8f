// The maintenance commands as corvane_desktop wires them: the upstream proxy a user picks through
// the commands is the one the operator client sends through, and the cache clearing reaches the
// shell's support media windows.
#include <future>
#include <sstream>

#include <gtest/gtest.h>

#include "app/exit.h"
#include "base/base64.h"
#include "base/testing/connect_proxy.h"
#include "engine/test_kernel.h"
#include "lines/connection_policy.h"
#include "operator/constants.h"
#include "app/program/services.h"
#include "app/program/testing/wired_program.h"
#include "platform/shell/headless_shell.h"

namespace program {
namespace {

using namespace std::chrono_literals;
using nlohmann::json;

class MaintenanceWiring : public testing::WiredProgram {
 protected:
  MaintenanceWiring() : WiredProgram({platform::shell::kMainWindow, "support-player-1"}) {}
  void SetUp() override {
    lines::process_policy_slot().replace(lines::Policy{});
    ASSERT_TRUE(start());
  }

  std::string add_proxy(const std::string& name, const std::string& url, const std::string& user,
                        const std::string& password) {
    auto saved = call("maintenance_proxy_entry_save",
                      {{"id", nullptr}, {"name", name}, {"url", url}, {"username", user}, {"password", password}});
    EXPECT_TRUE(saved) << saved.error().text;
    return saved ? (*saved)["customProxies"].back()["id"].get<std::string>() : std::string();
  }
  // An operator request that needs no sign-in; whatever it answers, the way it took is what counts.
  void ask_operator() { (void)account("config"); }
};

std::string basic(const std::string& user, const std::string& password) {
  const std::string pair = user + ":" + password;
  return "Basic " + base::base64_encode(std::string_view(pair));
}

TEST_F(MaintenanceWiring, TheOperatorClientUsesTheUpstreamProxyChosenThroughTheCommands) {
  // The default origin refuses the direct way here (nothing trusted listens there), so a request
  // that may be replayed goes once more through the upstream proxy when one is on.
  const std::string operator_authority = std::string(op::kDefaultApiOrigin).substr(std::string("https://").size());
  testsupport::ConnectProxy first;
  testsupport::ConnectProxy second;
  add_proxy("first", first.url(), "u1", "p1");
  const std::string second_id = add_proxy("second", second.url(), "u2", "p2");

  // Off: the operator is asked directly only.
  ask_operator();
  EXPECT_TRUE(first.tunnels().empty());

  auto on = call("maintenance_proxy_toggle", {{"enabled", true}});
  ASSERT_TRUE(on) << on.error().text;
  ask_operator();
  ASSERT_FALSE(first.tunnels().empty()) << log_.err.str();
  EXPECT_EQ(first.tunnels().back(), operator_authority);
  EXPECT_EQ(first.authorizations().back(), basic("u1", "p1"));
  EXPECT_TRUE(second.tunnels().empty());

  auto chosen = call("maintenance_proxy_entry_select", {{"id", second_id}});
  ASSERT_TRUE(chosen) << chosen.error().text;
  const auto through_first = first.tunnels().size();
  ask_operator();
  ASSERT_FALSE(second.tunnels().empty());
  EXPECT_EQ(second.authorizations().back(), basic("u2", "p2"));
  EXPECT_EQ(first.tunnels().size(), through_first);

  // The same preferences are what the update download is handed.
  auto upstream = services_->maintenance_store()->upstream_proxy();
  ASSERT_TRUE(upstream && *upstream);
  EXPECT_EQ((*upstream)->url, second.url());
}

TEST_F(MaintenanceWiring, CacheClearingReachesTheSupportMediaWindows) {
  auto answer = call("maintenance_run", {{"action", "cache"}});
  ASSERT_TRUE(answer) << answer.error().text;
  EXPECT_EQ(*answer, "暂无可清理的网络缓存，登录、个人资料、线路和设置已保留");
  EXPECT_EQ(shell_->window("support-player-1")->cleared, 1);
  EXPECT_EQ(shell_->window(platform::shell::kMainWindow)->cleared, 0);
  auto dns = call("maintenance_run", {{"action", "dns"}});
  ASSERT_FALSE(dns);
  EXPECT_EQ(dns.error().text, "当前平台暂不支持刷新 DNS 缓存");
}

}  // namespace
}  // namespace program
