#include "operator/account_actions.h"

#include <stdlib.h>

#include <chrono>
#include <fstream>
#include <future>
#include <thread>

#include <gtest/gtest.h>

#include "base/json.h"
#include "base/testing/test_https_server.h"
#include "operator/constants.h"
#include "operator/proxy_crypto.h"
#include "operator/saved_login.h"
#include "operator/entrance_fixtures.h"
#include "platform/fakes/paths_fake.h"
#include "platform/fakes/system_programs_fake.h"

namespace op {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using testsupport::ScriptedResponse;

ScriptedResponse data_answer(const Json& data) { return ScriptedResponse::json(200, base::json::dump(Json{{"data", data}})); }
ScriptedResponse refused(int status, const std::string& message) {
  return ScriptedResponse::json(status, base::json::dump(Json{{"error", {{"message", message}}}}));
}

bool eventually(const std::function<bool()>& done) {
  for (int i = 0; i < 500; ++i) {
    if (done()) return true;
    std::this_thread::sleep_for(10ms);
  }
  return done();
}

// One operator server, the pipeline over it and the action body with recorded neighbours.
struct ActionsWorld {
  explicit ActionsWorld(platform::SystemPrograms* real_programs = nullptr)
      : server(authority),
        shared([this](transport::HttpsClientSettings& s) { s.test_trust_file = authority.ca_file(); }) {
    char tmpl[] = "/tmp/account-actions-test-XXXXXX";
    root = ::mkdtemp(tmpl);
    paths = std::make_unique<platform::FakePaths>(root);
    RouteConfig config = testing::local_route_config(server.origin());
    routes = std::make_unique<RouteState>(config, clock);
    pipeline = std::make_unique<RequestPipeline>(
        session, PipelineDeps{config, &clock, routes.get(), resolve_account_action, &direct, action_neighbours});
    device = std::make_unique<DeviceIdentity>(DeviceDeps{paths.get(), real_programs ? real_programs : &programs,
                                                         [](std::string_view) -> std::optional<std::string> {
                                                           return "TEST-PC";
                                                         },
                                                         &random, &clock, kApp, 300ms});
    native = std::make_unique<NativeLines>(
        session, NativeLinesDeps{config, *pipeline, native_state, *routes, no_upstream_proxy, native_neighbours});
    actions = std::make_unique<AccountActions>(
        session, AccountActionDeps{*pipeline, server.origin(), *device, action_neighbours, native.get()});
    server.on("GET", api("/device-statistics"), data_answer({{"enabled", true}}));
  }
  ~ActionsWorld() {
    actions.reset();
    server.stop();
    fs::remove_all(root);
  }

  base::Result<fs::path> dir() const { return account_store_dir(root / "data", kApp); }
  base::Result<AccountClient> client() {
    NoUpstreamProxy none;
    return build_account_client(dir(), *routes, none, shared,
                                [this](transport::HttpsClientSettings& s) { s.test_trust_file = authority.ca_file(); });
  }
  // The native lines' account subsystem: this world's client and store, no policy loaded.
  struct NativeNeighbours final : NativeLinesNeighbours {
    explicit NativeNeighbours(ActionsWorld& world) : world_(world) {}
    base::Result<AccountClient> build_client() override { return world_.client(); }
    base::Result<fs::path> account_dir() override { return world_.dir(); }
    base::Result<std::string> policy_doh_url() override { return base::fail("连接策略尚未加载，请稍后重试"); }
    std::uint64_t session_epoch() override { return 0; }
    ActionsWorld& world_;
  };
  // The actions' neighbours: this world's client and store, the rest recorded.
  struct ActionNeighbours final : AccountActionNeighbours {
    explicit ActionNeighbours(ActionsWorld& world) : world_(world) {}
    base::Result<AccountClient> build_client() override { return world_.client(); }
    base::Result<fs::path> account_dir() override { return world_.dir(); }
    void clear_current_line() override { ++world_.line_cleared; }
    base::Status stop_engine() override {
      world_.revoked_at_stop = world_.session.is_revoked();
      if (world_.stop_failure) return base::fail(*world_.stop_failure);
      return {};
    }
    void forget_native_subscription() override { ++world_.native_forgotten; }
    base::Status refresh_policy(const Json& answer) override {
      world_.refreshed.push_back(answer);
      if (world_.policy_failure) return base::fail(*world_.policy_failure);
      return {};
    }
    ActionsWorld& world_;
  };
  // The slot as the next holder of the account lock finds it.
  TokenSlot token() { return session.hold().token(); }
  void sign_in(TokenSlot token) { session.hold().token() = std::move(token); }
  base::Result<Json> run(std::string_view action, std::optional<Json> payload = std::nullopt) {
    return actions->run_account_request(action, std::move(payload));
  }
  void save_login(std::optional<std::string> token, bool auto_login = true) {
    ASSERT_TRUE(write_saved_login(*dir(), server.origin(), SavedLogin("u@example.test", "pw-secret", token, auto_login)));
  }

  testsupport::TestAuthority authority;
  testsupport::TestHttpsServer server;
  SharedAccountClient shared;
  base::FakeClock clock;
  base::FakeRandom random;
  DirectProviderUnavailable direct;
  platform::FakeSystemPrograms programs;
  fs::path root;
  std::unique_ptr<platform::FakePaths> paths;
  std::unique_ptr<RouteState> routes;
  Session session;
  std::unique_ptr<RequestPipeline> pipeline;
  std::unique_ptr<DeviceIdentity> device;
  NativeSubscriptionState native_state{clock};
  NoUpstreamProxy no_upstream_proxy;
  NativeNeighbours native_neighbours{*this};
  ActionNeighbours action_neighbours{*this};
  std::unique_ptr<NativeLines> native;
  std::unique_ptr<AccountActions> actions;
  int line_cleared = 0;
  int native_forgotten = 0;
  std::optional<bool> revoked_at_stop;
  std::optional<std::string> stop_failure;
  std::optional<std::string> policy_failure;
  std::vector<Json> refreshed;
};

TEST(AccountActionTable, RowsAndNames) {
  struct Row {
    const char* name;
    const char* path;
    AccountAction::Method method;
    bool session;
    ActionRun run;
  };
  using M = AccountAction::Method;
  for (const Row& r : std::initializer_list<Row>{
           {"me", "/me", M::kGet, true, ActionRun::kQuick},
           {"login", "/passport/login", M::kPost, false, ActionRun::kLocked},
           {"config", "/config", M::kGet, false, ActionRun::kPublic},
           {"device-statistics", "/device-statistics", M::kGet, false, ActionRun::kLocked},
           {"device-heartbeat", "/devices/heartbeat", M::kPost, true, ActionRun::kLocked},
           {"support-mark-read", "/support/read", M::kPost, true, ActionRun::kQuick},
           {"recharge-checkout", "/commerce/recharge-checkout", M::kPost, true, ActionRun::kLocked},
           {"__native-kvr", "/subscription/native-kvr", M::kPost, true, ActionRun::kRefused},
       }) {
    auto row = account_action_row(r.name);
    ASSERT_TRUE(row) << r.name;
    EXPECT_EQ(row->action.path, r.path) << r.name;
    EXPECT_EQ(row->action.method, r.method) << r.name;
    EXPECT_EQ(row->action.needs_session, r.session) << r.name;
    EXPECT_EQ(row->run, r.run) << r.name;
  }
  for (const char* unknown : {"Me", "saved-login", "", "me ", "notices"}) EXPECT_FALSE(resolve_account_action(unknown));
}

TEST(AccountActions, UnknownRefusedAndSavedLoginIsLocal) {
  ActionsWorld w;
  for (const char* name : {"Me", "__native-kvr", "whatever"}) {
    auto r = w.run(name);
    ASSERT_FALSE(r) << name;
    EXPECT_EQ(r.error().text, "不支持的账号操作");
  }
  auto none = w.run("saved-login");
  ASSERT_TRUE(none) << none.error().text;
  EXPECT_EQ(*none, (Json{{"remember", false}, {"email", ""}}));
  // The page learns only that a login is kept and its e-mail, also after a remembered sign-out.
  for (bool auto_login : {true, false}) {
    w.save_login(auto_login ? std::optional<std::string>(kToken) : std::nullopt, auto_login);
    auto saved = w.run("saved-login");
    ASSERT_TRUE(saved);
    EXPECT_EQ(*saved, (Json{{"remember", true}, {"email", "u@example.test"}}));
  }
  EXPECT_EQ(w.server.count(), 0u);
}

TEST(AccountActions, ASessionActionSignsInWithTheSavedLogin) {
  ActionsWorld w;
  w.save_login(std::nullopt);
  w.server.on("GET", api("/session"), [&](const testsupport::RecordedRequest& req) {
    if (req.header("authorization") == "Bearer " + kNewToken) return data_answer({{"valid", true}});
    return refused(401, "登录已过期");
  });
  w.server.on("POST", api("/passport/login"), data_answer({{"access_token", kNewToken}}));
  auto r = w.run("session");
  ASSERT_TRUE(r) << r.error().text;
  EXPECT_EQ(*r, (Json{{"valid", true}}));
  // The backend sent the saved password; the page never saw it.
  auto logins = w.server.requests("POST", api("/passport/login"));
  ASSERT_EQ(logins.size(), 1u);
  EXPECT_EQ(base::json::parse(logins[0].body)->at("password"), "pw-secret");
  EXPECT_EQ(w.token(), kNewToken);
  EXPECT_EQ((*read_saved_login(*w.dir(), w.server.origin()))->token, kNewToken);
}

TEST(AccountActions, LogoutStopsTheEngineFirstAndKeepsTheLoginWhenThatFails) {
  ActionsWorld w;
  w.save_login(kToken);
  w.stop_failure = "内核停止超时";
  auto r = w.run("logout");
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().text, "退出登录前停止加速失败，请重试：内核停止超时");
  EXPECT_EQ(w.line_cleared, 1);
  EXPECT_EQ(w.native_forgotten, 0);
  EXPECT_TRUE(*read_saved_login(*w.dir(), w.server.origin()));
  EXPECT_EQ(w.server.count("POST", api("/logout")), 0u);

  w.stop_failure.reset();
  w.server.on("POST", api("/logout"), data_answer(true));
  auto done = w.run("logout", Json{{"remember", false}});
  ASSERT_TRUE(done) << done.error().text;
  EXPECT_EQ(w.native_forgotten, 1);
  EXPECT_FALSE(*read_saved_login(*w.dir(), w.server.origin()));
  EXPECT_EQ(w.server.count("POST", api("/logout")), 1u);
}

// After a forced sign-out the device counts as signed out before the engine stops; a failed stop
// keeps the native lines and the saved login for the next try.
TEST(AccountActions, ForgettingTheAccountRevokesFirstAndStopsWhereTheEngineDoes) {
  ActionsWorld w;
  w.save_login(kToken);
  w.stop_failure = "停止内核失败";
  auto r = w.actions->forget_account();
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().text, "停止内核失败");
  EXPECT_EQ(w.revoked_at_stop, true);
  EXPECT_EQ(w.native_forgotten, 0);
  EXPECT_TRUE(*read_saved_login(*w.dir(), w.server.origin()));

  w.stop_failure.reset();
  ASSERT_TRUE(w.actions->forget_account());
  EXPECT_TRUE(w.session.is_revoked());
  EXPECT_EQ(w.native_forgotten, 1);
  EXPECT_FALSE(*read_saved_login(*w.dir(), w.server.origin()));
  EXPECT_EQ(w.line_cleared, 0);
}

TEST(AccountActions, ConfigIsPublicAndARefusedPolicyFailsIt) {
  ActionsWorld w;
  w.sign_in(kToken);
  const Json config = {{"application_id", kApp}, {"settings", {{"allow_tun", true}}}};
  w.server.on("GET", api("/config"), data_answer(config));
  auto r = w.run("config");
  ASSERT_TRUE(r) << r.error().text;
  EXPECT_EQ(*r, config);
  ASSERT_EQ(w.refreshed.size(), 1u);
  EXPECT_EQ(w.refreshed[0], config);
  EXPECT_FALSE(w.server.requests("GET", api("/config"))[0].header("authorization"));

  w.policy_failure = "默认连接模式无效";
  auto bad = w.run("config");
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().text, "默认连接模式无效");
}

TEST(AccountActions, QuickMeRejectedWith401RenewsSilentlyOnTheLockedPath) {
  ActionsWorld w;
  w.sign_in(kToken);
  w.save_login(kToken);
  w.server.on("GET", api("/me"), [&](const testsupport::RecordedRequest& req) {
    if (req.header("authorization") == "Bearer " + kNewToken) return data_answer({{"email", "u@example.test"}});
    return refused(401, "登录已过期");
  });
  w.server.on("POST", api("/passport/login"), data_answer({{"access_token", kNewToken}}));
  w.server.on("POST", api("/devices/heartbeat"), data_answer({{"ok", true}}));
  auto r = w.run("me");
  ASSERT_TRUE(r) << r.error().text;
  EXPECT_EQ(*r, (Json{{"email", "u@example.test"}}));
  EXPECT_EQ(w.token(), kNewToken);
  // Readers that do not wait for the account lock see the renewed token too.
  EXPECT_EQ(w.session.snapshot(), kNewToken);
  EXPECT_EQ(w.server.count("POST", api("/passport/login")), 1u);
  EXPECT_EQ((*read_saved_login(*w.dir(), w.server.origin()))->token, kNewToken);
}

TEST(AccountActions, ForcedSignOutBlocksSessionActionsUntilTheNextSignIn) {
  ActionsWorld w;
  w.sign_in(kToken);
  w.save_login(kToken);
  w.server.on("GET", api("/session"), refused(403, "设备已强制下线"));
  auto r = w.run("session");
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().text, "设备已下线，请重新登录");
  EXPECT_FALSE(w.token());
  EXPECT_FALSE(w.session.snapshot());
  EXPECT_TRUE(w.session.is_revoked());
  EXPECT_FALSE(*read_saved_login(*w.dir(), w.server.origin()));

  const auto before = w.server.count();
  for (const char* name : {"me", "profile", "orders", "device-heartbeat"}) {
    auto again = w.run(name);
    ASSERT_FALSE(again) << name;
    EXPECT_EQ(again.error().text, "设备已下线，请重新登录") << name;
  }
  EXPECT_EQ(w.server.count(), before);

  w.server.on("GET", api("/guest"), data_answer({{"guest", true}}));
  EXPECT_TRUE(w.run("guest"));
  w.server.on("POST", api("/passport/login"), data_answer({{"access_token", kNewToken}}));
  w.server.on("POST", api("/devices/heartbeat"), data_answer({{"ok", true}}));
  auto login = w.run("login", Json{{"email", "u@example.test"}, {"password", "pw-secret"}});
  ASSERT_TRUE(login) << login.error().text;
  EXPECT_FALSE(w.session.is_revoked());
  w.server.on("GET", api("/profile"), data_answer({{"name", "u"}}));
  EXPECT_TRUE(w.run("profile"));
}

TEST(AccountActions, SubscriptionContentKeepsNativeLinesWhenTheMainRequestFails) {
  ActionsWorld w;
  w.sign_in(kToken);
  const std::string id = "3f2504e0-4f89-11d3-9a0c-0305e82c3301";
  const Json native{{"schema_version", 1},
                    {"available", true},
                    {"api_origin", "https://native.example"},
                    {"subscription_token", "AbCdEfGh0123456789ijklmnopQRSTuv"},
                    {"nodes", {{{"node_id", id}, {"name", "KVR 01"}, {"endpoint", {{"host", "kvr.example"}, {"port", 443}}}}}}};
  w.server.on("POST", api("/subscription/native-kvr"), [&](const testsupport::RecordedRequest& r) {
    auto key = base::json::parse(r.body)->at("encryption_key").get<std::string>();
    return data_answer(*seal_envelope(key, kSuiteSubscription, base::json::dump(native)));
  });
  w.server.on("POST", api("/subscription/refresh"), ScriptedResponse::json(500, "{}"));
  auto answer = w.run("subscription-content");
  ASSERT_TRUE(answer) << answer.error().text;
  EXPECT_EQ(answer->at("text"), "");
  EXPECT_EQ(answer->at("legacyWarning"), "普通线路暂未同步，KVR 线路仍可使用");
  ASSERT_EQ(answer->at("kvrNodes").size(), 1u);
  EXPECT_EQ(answer->at("kvrNodes")[0].at("parameters").at("kvr_node_id"), id);
  EXPECT_EQ(answer->at("kvrStatus"), "available");
  EXPECT_TRUE(w.native_state.find_line(kToken, id, true));
  // The native request went out once, with the session, beside the main one.
  auto sent = w.server.requests("POST", api("/subscription/native-kvr"));
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_EQ(sent[0].header("authorization"), "Bearer " + kToken);

  // Without native lines the main failure is the answer.
  w.server.on("POST", api("/subscription/native-kvr"), ScriptedResponse::json(503, "{}"));
  EXPECT_EQ(w.run("subscription-content").error().text, "服务端返回错误 500");
  EXPECT_TRUE(w.native_state.empty());
}

TEST(AccountActions, HeartbeatWithStatisticsOffSendsNothing) {
  ActionsWorld w;
  w.sign_in(kToken);
  w.server.on("GET", api("/device-statistics"), data_answer({{"enabled", false}}));
  auto r = w.run("device-heartbeat", Json{{"ignored", 1}});
  ASSERT_TRUE(r) << r.error().text;
  EXPECT_EQ(*r, (Json{{"ok", true}, {"statistics_enabled", false}}));
  EXPECT_EQ(w.server.count("POST", api("/devices/heartbeat")), 0u);
  EXPECT_TRUE(w.programs.calls.empty());
}

TEST(AccountActions, HeartbeatIsFullHourlyCompactBetweenAndFullWhenAsked) {
  ActionsWorld w;
  w.sign_in(kToken);
  std::atomic<bool> want_full{false};
  w.server.on("POST", api("/devices/heartbeat"), [&](const testsupport::RecordedRequest& req) {
    auto body = base::json::parse(req.body);
    if (want_full && body && body->contains("compact")) return refused(422, "设备信息需要完整上报");
    return data_answer({{"ok", true}});
  });
  const auto bodies = [&] {
    std::vector<Json> out;
    for (const auto& r : w.server.requests("POST", api("/devices/heartbeat"))) out.push_back(*base::json::parse(r.body));
    return out;
  };
  ASSERT_TRUE(w.run("device-heartbeat"));
  w.clock.advance(10min);
  ASSERT_TRUE(w.run("device-heartbeat"));
  w.clock.advance(50min);
  ASSERT_TRUE(w.run("device-heartbeat"));
  auto sent = bodies();
  ASSERT_EQ(sent.size(), 3u);
  EXPECT_EQ(sent[0]["client_kind"], "native");
  EXPECT_EQ(sent[0]["name"], "TEST-PC");
  EXPECT_EQ(sent[0]["installation"].get<std::string>().size(), 64u);
  EXPECT_EQ(sent[1], (Json{{"installation", sent[0]["installation"]}, {"machine_key", sent[0]["machine_key"]},
                           {"compact", true}}));
  EXPECT_FALSE(sent[2].contains("compact"));

  want_full = true;
  w.clock.advance(5min);
  auto asked = w.run("device-heartbeat");
  ASSERT_TRUE(asked) << asked.error().text;
  sent = bodies();
  ASSERT_EQ(sent.size(), 5u);
  EXPECT_TRUE(sent[3].contains("compact"));
  EXPECT_FALSE(sent[4].contains("compact"));
}

TEST(AccountActions, AHangingSystemProgramDoesNotHoldTheHeartbeat) {
  char tmpl[] = "/tmp/account-programs-XXXXXX";
  const fs::path bin = ::mkdtemp(tmpl);
  for (const char* name : {"reg.exe", "cmd.exe", "powershell.exe"}) {
    std::ofstream(bin / name) << (std::string(name) == "powershell.exe" ? "#!/bin/sh\nsleep 30\n" : "#!/bin/sh\nexit 1\n");
    fs::permissions(bin / name, fs::perms::owner_all);
  }
  auto programs = platform::make_system_programs(bin);
  {
    ActionsWorld w(programs.get());
    w.sign_in(kToken);
    w.server.on("POST", api("/devices/heartbeat"), data_answer({{"ok", true}}));
    const auto start = std::chrono::steady_clock::now();
    auto r = w.run("device-heartbeat");
    ASSERT_TRUE(r) << r.error().text;
    // Far below the 30 s the program hangs, far above what the limit of 300 ms takes on a loaded machine.
    EXPECT_LT(std::chrono::steady_clock::now() - start, 20s);
    auto sent = w.server.requests("POST", api("/devices/heartbeat"));
    ASSERT_EQ(sent.size(), 1u);
    EXPECT_EQ((*base::json::parse(sent[0].body))["device_model"], "");
  }
  fs::remove_all(bin);
}

TEST(AccountActions, ConcurrentFirstMeStartOneHeartbeatAndASignInAnother) {
  ActionsWorld w;
  w.sign_in(kToken);
  w.server.on("GET", api("/me"), data_answer({{"email", "u@example.test"}}).with_delay(200ms));
  w.server.on("POST", api("/devices/heartbeat"), data_answer({{"ok", true}}));
  auto a = std::async(std::launch::async, [&] { return w.run("me"); });
  auto b = std::async(std::launch::async, [&] { return w.run("me"); });
  ASSERT_TRUE(a.get());
  ASSERT_TRUE(b.get());
  ASSERT_TRUE(eventually([&] { return w.server.count("POST", api("/devices/heartbeat")) >= 1; }));
  ASSERT_TRUE(w.run("me"));
  std::this_thread::sleep_for(300ms);
  auto reports = w.server.requests("POST", api("/devices/heartbeat"));
  ASSERT_EQ(reports.size(), 1u);
  EXPECT_EQ(reports[0].header("authorization"), "Bearer " + kToken);
  EXPECT_FALSE(base::json::parse(reports[0].body)->contains("compact"));

  w.server.on("POST", api("/passport/login"), data_answer({{"access_token", kNewToken}}));
  ASSERT_TRUE(w.run("login", Json{{"email", "u@example.test"}, {"password", "pw-secret"}}));
  ASSERT_TRUE(eventually([&] { return w.server.count("POST", api("/devices/heartbeat")) == 2; }));
  EXPECT_EQ(w.server.requests("POST", api("/devices/heartbeat"))[1].header("authorization"), "Bearer " + kNewToken);
}

}  // namespace
}  // namespace op
