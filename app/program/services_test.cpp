// The program's wiring over the headless shell: the subsystems as corvane_desktop puts them
// together answer the front end's commands, and a line connected through them carries traffic
// until a disconnect gives the user's network settings back.
#include "app/program/services.h"
#include "app/program/testing/wired_program.h"

#include <signal.h>

#include <cerrno>
#include <future>
#include <fstream>
#include <mutex>
#include <sstream>

#include <gtest/gtest.h>

#include "app/command_table.h"
#include "app/exit.h"
#include "app/program/service_test_support.h"
#include "base/base64.h"
#include "base/json.h"
#include "base/process_table.h"
#include "base/testing/connect_proxy.h"
#include "base/testing/loopback_http.h"
#include "base/testing/test_https_server.h"
#include "base/testing/test_ports.h"
#include "engine/engine_state.h"
#include "engine/kernel_log.h"
#include "engine/network_owner.h"
#include "engine/run_constants.h"
#include "engine/test_kernel.h"
#include "lines/connection_policy.h"
#include "lines/testing/connect_fixture.h"
#include "network/proxy_settings.h"
#include "operator/constants.h"
#include "platform/fakes/paths_fake.h"
#include "platform/registry.h"
#include "platform/shell/headless_shell.h"

namespace program {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using nlohmann::json;
using platform::Hive;
using platform::RegValue;
using testsupport::ScriptedResponse;

const std::string kEmail = "u@example.test";
const std::string kPassword = "Pw-kept-in-the-backend-7";
const std::string kToken = "token-first-0123456789abcdef";
const std::string kRenewedToken = "token-renewed-0123456789abcdef";
const std::string kApi = "/api/client";

ScriptedResponse ok(const json& data) { return ScriptedResponse::json(200, base::json::dump(json{{"data", data}})); }
ScriptedResponse refused(int status, const std::string& message) {
  return ScriptedResponse::json(status, base::json::dump(json{{"error", {{"message", message}}}}));
}

class ProgramWiring : public testing::WiredProgram {
 protected:
  void SetUp() override {
    if (!hold_client_port()) GTEST_SKIP() << "the client's port 18888 is taken on this machine";
    install_client();
    registry_ = platform::make_file_registry(*install_.paths.platform_state_dir() / "registry");
    // What an earlier session of the kernel wrote; the logs start after it.
    const fs::path work_dir = *install_.paths.data_dir() / "cores" / "pelk.exe";
    fs::create_directories(work_dir);
    std::ofstream(work_dir / "runtime.log") << std::string(kEarlierLogBytes, 'x');

    make_services(OperatorTarget{operator_.origin(), authority_.ca_file()});
    ASSERT_TRUE(start());
  }

  std::future<app::CommandResult> send(const std::string& name, json args = json::object()) {
    auto settled = std::make_shared<std::promise<app::CommandResult>>();
    auto answer = settled->get_future();
    app_->dispatch(name, std::move(args),
                   [this, settled](app::CommandResult r) {
                     {
                       std::lock_guard lock(answers_lock_);
                       answers_.push_back(r ? r->dump() : r.error().text);
                     }
                     settled->set_value(std::move(r));
                   },
                   "main");
    return answer;
  }
  app::CommandResult call(const std::string& name, json args = json::object()) {
    return testing::await_answer(send(name, std::move(args)), patience_);
  }
  app::CommandResult account(const std::string& action, json payload = json::object()) {
    return call("account_request", {{"action", action}, {"payload", std::move(payload)}});
  }
  // Every answer the page has been given so far, as text.
  std::vector<std::string> answers() {
    std::lock_guard lock(answers_lock_);
    return answers_;
  }

  void set_user_proxy() {
    for (auto [name, value] : {std::pair{"ProxyEnable", RegValue::dword(0)},
                               std::pair{"ProxyServer", RegValue::sz("corp.example:8080")},
                               std::pair{"ProxyOverride", RegValue::sz("<local>")},
                               std::pair{"AutoConfigURL", RegValue::sz("http://corp.example/proxy.pac")}}) {
      ASSERT_TRUE(registry_->set_value(Hive::kCurrentUser, platform::kInternetSettingsKey, name, value));
    }
  }
  void sign_in() {
    operator_.on("POST", kApi + "/passport/login", ok({{"access_token", kToken}}));
    auto signed_in = account("login", {{"email", kEmail}, {"password", kPassword}, {"remember", true}});
    ASSERT_TRUE(signed_in) << signed_in.error().text;
    EXPECT_EQ(*signed_in, (json{{"authenticated", true}}));
  }
  // Connects the line "a" (an http line through `line`) and answers the kernel's process id.
  int connect(const testsupport::ConnectProxy& line, bool system_proxy) {
    lines::testing::store_account_lines(install_.paths,
                                        {{"a", lines::testing::ConnectHarness::http_line("Line a", line.port())}});
    auto connected = call("node_connect", {{"id", "a"}, {"systemProxy", system_proxy}});
    EXPECT_TRUE(connected) << connected.error().text;
    auto& engine = app_->context().state.get<engine::Runtime>();
    std::lock_guard lock(engine.local_kernel_lock);
    return engine.local_kernel ? engine.local_kernel->child.pid() : 0;
  }
  engine::ControllerEndpoint controller() {
    auto endpoint = engine::kernel_controller(app_->context().state.get<engine::Runtime>(),
                                              app_->context().state.get<tun_service::Runtime>());
    EXPECT_TRUE(endpoint) << endpoint.error().text;
    return endpoint ? *endpoint : engine::ControllerEndpoint{};
  }
  bool kernel_slot_empty() {
    auto& engine = app_->context().state.get<engine::Runtime>();
    std::lock_guard lock(engine.local_kernel_lock);
    return engine.local_kernel == nullptr;
  }
  std::vector<RegValue> proxy_values() {
    std::vector<RegValue> out;
    for (auto name : {"ProxyEnable", "ProxyServer", "ProxyOverride", "AutoConfigURL"})
      out.push_back(registry_->get_value(Hive::kCurrentUser, platform::kInternetSettingsKey, name)->value_or(RegValue{}));
    return out;
  }

  static constexpr std::size_t kEarlierLogBytes = 4096;

  testsupport::TestAuthority authority_;
  testsupport::TestHttpsServer operator_{authority_};
  std::mutex answers_lock_;
  std::vector<std::string> answers_;
  std::unique_ptr<platform::RegistryStore> registry_;
};

TEST_F(ProgramWiring, ConnectsALineAndGivesTheNetworkBackOnDisconnect) {
  for (auto [name, value] : {std::pair{"ProxyEnable", RegValue::dword(0)},
                             std::pair{"ProxyServer", RegValue::sz("corp.example:8080")},
                             std::pair{"ProxyOverride", RegValue::sz("<local>")},
                             std::pair{"AutoConfigURL", RegValue::sz("")}}) {
    ASSERT_TRUE(registry_->set_value(Hive::kCurrentUser, platform::kInternetSettingsKey, name, value));
  }
  const auto original = proxy_values();
  testsupport::LoopbackOrigin origin;
  testsupport::ConnectProxy line;
  lines::testing::store_account_lines(install_.paths, {{"a", lines::testing::ConnectHarness::http_line("Line a", line.port())}});

  // The settings and rule commands run on the installed kernel and the built-in lists.
  auto settings = call("advanced_load");
  ASSERT_TRUE(settings) << settings.error().text;
  EXPECT_EQ((*settings)["routeMode"], "rule");
  EXPECT_EQ((*settings)["lanPassword"], "");
  auto rules = call("connection_rules_state");
  ASSERT_TRUE(rules) << rules.error().text;
  EXPECT_EQ((*rules)["source"], "client");
  EXPECT_GT((*rules)["clientRuleCount"].get<int>(), 3000);
  // In rule mode loopback destinations go direct; global mode sends them through the line.
  auto global = call("advanced_select_route_mode", {{"mode", "global"}});
  ASSERT_TRUE(global) << global.error().text;

  auto connected = call("node_connect", {{"id", "a"}, {"systemProxy", true}});
  ASSERT_TRUE(connected) << connected.error().text;
  EXPECT_EQ(*connected, "pelk");
  auto state = network::read_registry_proxy_state(*registry_);
  ASSERT_TRUE(state);
  EXPECT_EQ(state->enabled, 1u);
  EXPECT_EQ(testsupport::get_through("127.0.0.1:18888", origin.url()), "origin");
  EXPECT_EQ(line.tunnels(), std::vector<std::string>{"127.0.0.1:" + std::to_string(origin.port())});
  auto current = call("node_current");
  ASSERT_TRUE(current) << current.error().text;
  // The kernel's own choice is reported for automatic selection only.
  EXPECT_TRUE(current->is_null()) << current->dump();
  auto report = call("connection_state");
  ASSERT_TRUE(report) << report.error().text;
  EXPECT_EQ((*report)["health"], "running");

  auto stopped = call("core_stop");
  ASSERT_TRUE(stopped) << stopped.error().text;
  EXPECT_EQ(proxy_values(), original);
  EXPECT_TRUE(engine::probe_port_free({"127.0.0.1", engine::kMixedPort, false}));
  auto runtime = call("core_runtime");
  ASSERT_TRUE(runtime);
  EXPECT_EQ((*runtime)["running"], false);
}

TEST_F(ProgramWiring, SigningOutEndsTheConnectionAndGivesTheUsersProxyBack) {
  set_user_proxy();
  const auto original = proxy_values();
  testsupport::ConnectProxy line;
  sign_in();
  const int pid = connect(line, true);
  ASSERT_GT(pid, 0);
  ASSERT_NE(proxy_values(), original);

  operator_.on("POST", kApi + "/logout", ok(true));
  auto signed_out = account("logout", {{"remember", true}});
  ASSERT_TRUE(signed_out) << signed_out.error().text;
  EXPECT_EQ(*signed_out, true);
  EXPECT_TRUE(base::process_ended(pid));
  EXPECT_TRUE(kernel_slot_empty());
  EXPECT_EQ(proxy_values(), original);
  EXPECT_TRUE(engine::probe_port_free({"127.0.0.1", engine::kMixedPort, false}));
  ASSERT_EQ(operator_.count("POST", kApi + "/logout"), 1u);
  EXPECT_EQ(operator_.requests("POST", kApi + "/logout")[0].header("authorization"), "Bearer " + kToken);
  // A remembered sign-out keeps the e-mail for the form, and only that.
  EXPECT_EQ(account("saved-login"), json({{"remember", true}, {"email", kEmail}}));
}

TEST_F(ProgramWiring, AForcedSignOutRefusesSessionWorkAndForgettingTheAccountEndsTheConnection) {
  set_user_proxy();
  const auto original = proxy_values();
  testsupport::ConnectProxy line;
  sign_in();
  const int pid = connect(line, true);
  ASSERT_GT(pid, 0);

  operator_.on("GET", kApi + "/session", refused(403, "设备已强制下线"));
  auto revoked = account("session");
  ASSERT_FALSE(revoked);
  EXPECT_EQ(revoked.error().text, "设备已下线，请重新登录");
  auto save = call("core_config_save", {{"engine", "pelk"}, {"config", R"({"mixed-port":18890})"}});
  ASSERT_FALSE(save);
  EXPECT_EQ(save.error().text, "设备已下线，请重新登录");

  // The page answers a forced sign-out with account_forget. It waits for the connection gate
  // without holding up the UI thread.
  auto permit = app_->context().state.get<engine::ConnectionGate>().gate.try_acquire();
  ASSERT_TRUE(permit);
  auto forgotten = send("account_forget");
  auto versions = call("core_versions");
  EXPECT_TRUE(versions) << versions.error().text;
  EXPECT_EQ(forgotten.wait_for(300ms), std::future_status::timeout);
  EXPECT_FALSE(base::process_ended(pid));
  permit->release();
  ASSERT_EQ(forgotten.wait_for(60s), std::future_status::ready);
  auto done = forgotten.get();
  ASSERT_TRUE(done) << done.error().text;
  EXPECT_TRUE(done->is_null());
  EXPECT_TRUE(base::process_ended(pid));
  EXPECT_EQ(proxy_values(), original);
  EXPECT_EQ(account("saved-login"), json({{"remember", false}, {"email", ""}}));
  auto me = account("me");
  ASSERT_FALSE(me);
  EXPECT_EQ(me.error().text, "设备已下线，请重新登录");
  EXPECT_EQ(operator_.count("GET", kApi + "/me"), 0u);
}

TEST_F(ProgramWiring, TheOperatorsPolicyClosesTheSystemProxyEntrance) {
  set_user_proxy();
  const auto original = proxy_values();
  const fs::path record = *install_.paths.data_dir() / "windows-proxy-recovery.json";
  testsupport::ConnectProxy line;
  ASSERT_GT(connect(line, false), 0);
  ASSERT_EQ(proxy_values(), original);

  auto policy = [&](bool allow) {
    operator_.on("GET", kApi + "/config",
                 ok({{"application_id", std::string(op::kApplicationId)},
                     {"settings", {{"allow_system_proxy", allow}}}}));
    auto config = account("config");
    ASSERT_TRUE(config) << config.error().text;
  };
  policy(false);
  const json on{{"service", "current-user"}, {"enabled", true}};
  auto closed = call("system_proxy_set", on);
  ASSERT_FALSE(closed);
  EXPECT_EQ(closed.error().text, "此连接入口已被管理员关闭");
  EXPECT_EQ(proxy_values(), original);
  EXPECT_FALSE(fs::exists(record));

  policy(true);
  auto opened = call("system_proxy_set", on);
  ASSERT_TRUE(opened) << opened.error().text;
  EXPECT_NE(proxy_values(), original);
  ASSERT_TRUE(call("core_stop"));
  EXPECT_EQ(proxy_values(), original);
}

TEST_F(ProgramWiring, AForcedUpdateRefusesNewConnectionsUntilACheckFindsNoRelease) {
  const std::string releases = "/api/client/updates/windows/x86_64/3.0.3";
  operator_.on("GET", releases,
               ScriptedResponse::json(200, json{{"version", "3.0.4"},
                                                {"url", "https://downloads.example.com/corvane-3.0.4.exe"},
                                                {"signature", base::base64_encode(std::string("untrusted comment: x\n"))},
                                                {"force_update", true}}
                                               .dump()));
  auto offered = call("update_check");
  ASSERT_TRUE(offered) << offered.error().text;
  EXPECT_EQ(offered->at("forceUpdate"), true);
  EXPECT_EQ(offered->at("cached"), false);

  testsupport::ConnectProxy line;
  lines::testing::store_account_lines(install_.paths,
                                      {{"a", lines::testing::ConnectHarness::http_line("Line a", line.port())}});
  auto refused_connect = call("node_connect", {{"id", "a"}, {"systemProxy", false}});
  ASSERT_FALSE(refused_connect);
  EXPECT_EQ(refused_connect.error().text, "请先完成客户端更新后再连接");
  EXPECT_TRUE(kernel_slot_empty());

  operator_.on("GET", releases, ScriptedResponse::json(204, ""));
  auto none = call("update_check");
  ASSERT_TRUE(none) << none.error().text;
  EXPECT_TRUE(none->is_null());
  EXPECT_GT(connect(line, false), 0);
  ASSERT_TRUE(call("core_stop"));
}

TEST_F(ProgramWiring, TheKernelLogStartsAfterWhatEarlierSessionsWrote) {
  const fs::path log = *install_.paths.data_dir() / "cores" / "pelk.exe" / "runtime.log";
  EXPECT_EQ(engine::log_read_offset(log, kEarlierLogBytes), kEarlierLogBytes);
}

TEST_F(ProgramWiring, NoAnswerCarriesTheSavedPasswordOrTheControllerSecret) {
  sign_in();
  EXPECT_EQ(account("saved-login"), json({{"remember", true}, {"email", kEmail}}));
  testsupport::ConnectProxy line;
  ASSERT_GT(connect(line, false), 0);
  const engine::ControllerEndpoint endpoint = controller();
  ASSERT_EQ(endpoint.secret.size(), 64u);

  auto stats = call("connection_stats");
  ASSERT_TRUE(stats) << stats.error().text;
  const std::string session = (*stats)["session"].get<std::string>();
  EXPECT_EQ(session.size(), 16u);
  EXPECT_EQ(session, endpoint.session);
  auto closed = call("connection_close", {{"session", session}, {"id", "no-such-connection"}});
  EXPECT_TRUE(closed) << closed.error().text;
  auto earlier = call("connection_close", {{"session", endpoint.secret.substr(0, 16)}, {"id", "1"}});
  ASSERT_FALSE(earlier);
  EXPECT_EQ(earlier.error().text, "连接会话已改变，请刷新");
  auto saved_config = call("core_config_load", {{"engine", "pelk"}});
  ASSERT_TRUE(saved_config) << saved_config.error().text;

  // The session expired: the page's session check makes the backend sign in with the saved login.
  operator_.on("POST", kApi + "/passport/login", ok({{"access_token", kRenewedToken}}));
  operator_.on("GET", kApi + "/session", [](const testsupport::RecordedRequest& request) {
    if (request.header("authorization") == "Bearer " + kRenewedToken) return ok({{"valid", true}});
    return refused(401, "登录已过期");
  });
  auto renewed = account("session");
  ASSERT_TRUE(renewed) << renewed.error().text;
  auto logins = operator_.requests("POST", kApi + "/passport/login");
  ASSERT_EQ(logins.size(), 2u);
  EXPECT_EQ(base::json::parse(logins[1].body)->at("password"), kPassword);

  const auto given = answers();
  EXPECT_GE(given.size(), 8u);
  for (const std::string& answer : given) {
    EXPECT_EQ(answer.find(kPassword), std::string::npos) << answer;
    EXPECT_EQ(answer.find(kToken), std::string::npos) << answer;
    EXPECT_EQ(answer.find(kRenewedToken), std::string::npos) << answer;
    for (std::size_t at = 0; at + 8 <= endpoint.secret.size(); ++at)
      EXPECT_EQ(answer.find(endpoint.secret.substr(at, 8)), std::string::npos) << answer;
  }
  ASSERT_TRUE(call("core_stop"));
}

// The program as the shipped client wires it (the build's authorities alone) takes no authority
// from its environment: the stand-in's, named in the start-up setting that earlier builds read
// for the local run, is not trusted for the operator's requests nor for the release check, so
// neither reaches the operator.
TEST_F(ProgramWiring, TheShippedWiringTrustsNoAuthorityNamedInItsEnvironment) {
  const std::size_t requests_before = operator_.requests().size();
  ::setenv("CORVANE_OPERATOR_TEST_CA", authority_.ca_file().c_str(), 1);
  const auto restarted = restart(OperatorTarget{operator_.origin(), std::nullopt});
  ::unsetenv("CORVANE_OPERATOR_TEST_CA");
  ASSERT_TRUE(restarted);
  operator_.on("POST", kApi + "/passport/login", ok({{"access_token", kToken}}));
  EXPECT_FALSE(account("login", {{"email", kEmail}, {"password", kPassword}, {"remember", false}}));
  EXPECT_FALSE(call("update_check"));
  EXPECT_EQ(operator_.requests().size(), requests_before);
}

TEST_F(ProgramWiring, EveryCommandHasItsBody) {
  EXPECT_EQ(app_->dispatcher().placeholders(), std::vector<std::string_view>{});
}

// The program's paths with a platform state folder that cannot be had.
class NoStateFolder final : public platform::Paths {
 public:
  explicit NoStateFolder(const platform::FakePaths& paths) : paths_(paths) {}
  base::Result<fs::path> data_dir() const override { return paths_.data_dir(); }
  base::Result<fs::path> cache_dir() const override { return paths_.cache_dir(); }
  base::Result<fs::path> resources_dir() const override { return paths_.resources_dir(); }
  base::Result<fs::path> temp_dir() const override { return paths_.temp_dir(); }
  base::Result<fs::path> platform_state_dir() const override { return base::fail("no state folder here"); }
  base::Result<fs::path> runtime_dir() const override { return paths_.runtime_dir(); }

 private:
  const platform::FakePaths& paths_;
};

TEST(ProgramStart, AWiringThatCannotRegisterItsCommandsFailsTheStart) {
  engine::testing::Install install;
  NoStateFolder paths(install.paths);
  ProgramServices services(paths, "岚帆加速器", OperatorTarget{std::string(op::kDefaultApiOrigin), std::nullopt});
  platform::shell::HeadlessShell shell;
  testing::ProgramLog log;
  std::unique_ptr<app::Application> app;
  const ::testing::AssertionResult started = testing::start_program(shell, services, app, log);
  ASSERT_FALSE(started);
  EXPECT_EQ(std::string(started.message()),
            "the program's commands were not registered: the system proxy's commands cannot be registered: "
            "no state folder here");
}

}  // namespace
}  // namespace program
