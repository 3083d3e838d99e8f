/*
 * Drives the account commands by name through test client processes that talk to a scripted HTTPS
 * server and keep their files in a temporary directory. A test scripts the server's answers, calls
 * a command, and then checks the answer, the state objects behind it, the files on disk and how
 * many requests were made. Clients built by one fixture share the directory and the server but not
 * their memory, so whatever a second client knows was read from disk. The last test follows one
 * session from saved login through a new sign-in to logout.
 */
#include "app/commands_account.h"

#include <chrono>
#include <future>

#include <gtest/gtest.h>

#include "base/base64.h"
#include "base/json.h"
#include "base/testing/test_https_server.h"
#include "operator/constants.h"
#include "operator/native_connection.h"
#include "storage/private_store.h"
#include "operator/saved_login.h"
#include "platform/fakes/paths_fake.h"
#include "platform/fakes/system_programs_fake.h"
#include "platform/fakes/temp_dir.h"
#include "app/testing/account_client.h"
#include "platform/shell/headless_shell.h"
#include "settings/advanced_settings.h"

namespace app {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using nlohmann::json;
using testsupport::ScriptedResponse;

// Names the cache file and has to match the application_id of a served configuration, or the
// configuration is refused.
const std::string kApp(op::kApplicationId);

// Wraps the body in the {"data": ...} envelope; the commands answer with what is inside it, so
// tests compare against the bare data.
ScriptedResponse ok(const json& data) { return ScriptedResponse::json(200, base::json::dump(json{{"data", data}})); }

// One client process over a shared data directory and operator server.
struct Process : testing::AccountClient {
  // The authority's CA file goes to the client because the test server's certificate is issued
  // under that authority.
  Process(const platform::Paths& paths, const testsupport::TestAuthority& authority, const std::string& origin)
      : AccountClient(paths, origin, authority.ca_file(), 1s, 20s) {}
};

class AccountCommandsTest : public ::testing::Test {
 protected:
  // Each call starts a client with fresh memory over the same paths and origin, which is how the
  // tests stand in for a restart.
  std::unique_ptr<Process> process() { return std::make_unique<Process>(paths_, authority_, server_.origin()); }

  // Declaration order matters: paths_ is built from tmp_ and server_ from authority_, so each must
  // come after the member it uses.
  platform::TempDir tmp_;
  platform::FakePaths paths_{tmp_.path()};
  testsupport::TestAuthority authority_;
  testsupport::TestHttpsServer server_{authority_};
};

TEST_F(AccountCommandsTest, ConfigAnswerIsCachedAndAnotherProcessRestoresIt) {
  auto first = process();
  // With nothing cached the command succeeds with null; an empty cache is not an error.
  auto before = first->call("connection_policy_cached");
  ASSERT_TRUE(before) << before.error().text;
  EXPECT_EQ(*before, json(nullptr));

  // Only allow_tun and default_mode belong to the connection policy here. The action still answers
  // the whole document, including name and terms_url.
  const json config = {{"application_id", kApp},
                       {"name", "岚帆"},
                       {"settings", {{"allow_tun", true}, {"default_mode", "global"}, {"terms_url", "https://x.test/t"}}}};
  server_.on("GET", "/api/client/config", ok(config));
  auto answered = first->call("account_request", json{{"action", "config"}});
  ASSERT_TRUE(answered) << answered.error().text;
  EXPECT_EQ(*answered, config);
  EXPECT_TRUE(fs::exists(tmp_.path() / "data" / ("connection-policy-" + kApp + ".enc")));
  // The same answer also updates the policy held in memory, not just the file.
  EXPECT_TRUE(lines::current_connection_policy(first->slot)->allow_tun);

  auto second = process();
  auto restored = second->call("connection_policy_cached");
  ASSERT_TRUE(restored) << restored.error().text;
  // Two of the seven fields come from the served settings; the other five were not served and
  // appear with their defaults, such as rule_source "client". terms_url is not part of the policy.
  EXPECT_EQ(*restored, json::parse(R"({"doh_url":"","allow_rule_source_change":true,"rule_source":"client",)"
                                   R"("default_mode":"global","allow_mode_change":true,"allow_system_proxy":true,)"
                                   R"("allow_tun":true})"));
  // Still the single request made by the first client: the restore came from disk alone.
  EXPECT_EQ(server_.count("GET", "/api/client/config"), 1u);

  // A refused policy fails the action and leaves the cache as it was.
  server_.on("GET", "/api/client/config", ok(json{{"application_id", "app_other"}, {"settings", json::object()}}));
  // An empty payload object is accepted like the missing payload of the first call, so the refusal
  // comes from the foreign application_id.
  auto refused = first->call("account_request", json{{"action", "config"}, {"payload", json::object()}});
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().text, "客户端与服务配置不匹配");
  // A new client has to read the file, so an equal answer shows that the refused policy did not
  // overwrite it.
  auto third = process();
  EXPECT_EQ(third->call("connection_policy_cached"), restored);

  // Policy documents come from the same configuration and are not opened here.
  server_.on("GET", "/api/client/config", ok(config));
  // The matching configuration is scripted again first; with the foreign one still in place the
  // error could be the mismatch instead of the platform's refusal.
  auto terms = first->call("account_open_policy", json{{"kind", "terms"}});
  ASSERT_FALSE(terms);
  EXPECT_EQ(terms.error().text, "当前平台暂不支持打开文档");
}

TEST_F(AccountCommandsTest, GatewayLinksAndRefusals) {
  auto p = process();
  auto origin = p->call("account_gateway");
  ASSERT_TRUE(origin) << origin.error().text;
  EXPECT_EQ(*origin, json(server_.origin()));
  // The gateway is answered from local configuration, without contacting the server.
  EXPECT_EQ(server_.count(), 0u);

  // An action name outside the supported set is refused with its own text rather than forwarded.
  auto kvr = p->call("account_request", json{{"action", "__native-kvr"}});
  ASSERT_FALSE(kvr);
  EXPECT_EQ(kvr.error().text, "不支持的账号操作");

  EXPECT_TRUE(p->call("account_open_https", json{{"target", "https://pay.example.com/o/1"}}));
  // HTTPS alone is not enough: a loopback host is refused although the scheme is right.
  auto local = p->call("account_open_https", json{{"target", "https://localhost/o/1"}});
  ASSERT_FALSE(local);
  EXPECT_EQ(local.error().text, "仅支持公开 HTTPS 支付链接");
  // Exactly one entry, so the refused link never reached the opener.
  EXPECT_EQ(p->links.opened, std::vector<std::string>{"https://pay.example.com/o/1"});
}

TEST_F(AccountCommandsTest, ForgetDropsTheSavedLoginAndBlocksSessionActions) {
  auto p = process();
  auto dir = p->account.account_dir();
  ASSERT_TRUE(dir);
  // A login with a token has to exist beforehand, otherwise the check after forgetting would pass
  // without anything being removed.
  ASSERT_TRUE(op::write_saved_login(*dir, server_.origin(),
                                    op::SavedLogin("u@example.test", "pw", "token-0123456789abcdefghij", true)));
  auto forgotten = p->call("account_forget");
  ASSERT_TRUE(forgotten) << forgotten.error().text;
  EXPECT_EQ(p->engine_stops, 1);
  // The star unwraps the read result, and the empty optional inside means that the read worked and
  // found no login.
  EXPECT_FALSE(*op::read_saved_login(*dir, server_.origin()));
  auto me = p->call("account_request", json{{"action", "me"}});
  ASSERT_FALSE(me);
  EXPECT_EQ(me.error().text, "设备已下线，请重新登录");
  // The session action was refused locally; neither it nor the forgetting sent a request.
  EXPECT_EQ(server_.count(), 0u);
}

TEST_F(AccountCommandsTest, TheNativeSnapshotFollowsTheSession) {
  const std::string token = "token-0123456789abcdefghij";
  const std::string id = "3f2504e0-4f89-11d3-9a0c-0305e82c3301";
  // The extra braces around the node make nodes an array holding one object.
  const json native{{"schema_version", 1},
                    {"available", true},
                    {"api_origin", "https://native.example"},
                    {"subscription_token", "AbCdEfGh0123456789ijklmnopQRSTuv"},
                    {"nodes", {{{"node_id", id}, {"name", "KVR 01"}, {"endpoint", {{"host", "kvr.example"}, {"port", 443}}}}}}};
  auto p = process();
  auto dir = p->account.account_dir();
  ASSERT_TRUE(dir);
  ASSERT_TRUE(op::write_saved_login(*dir, server_.origin(), op::SavedLogin("u@example.test", "pw", token, true)));
  // The snapshot is stored for an origin, an application and a token. The token equals the one in
  // the saved login, so the loader can match the two.
  ASSERT_TRUE(op::write_native_connection_cache(*dir, op::RouteConfig{server_.origin(), kApp, ""}, token, native));
  server_.on("GET", "/api/client/config", ok(json{{"application_id", kApp}, {"settings", json::object()}}));
  ASSERT_TRUE(p->call("account_request", json{{"action", "config"}}));

  // The start-up loader restores the saved token and the snapshot; readers of the token see it.
  const std::uint64_t epoch = p->account.session_epoch();
  p->account.load_native_connection_cache(epoch);
  EXPECT_EQ(p->session.snapshot(), token);
  auto connection = p->account.native().resolve_native_connection(id, false);
  ASSERT_TRUE(connection) << connection.error().text;
  EXPECT_TRUE(p->account.native().native_node_still_authorised(*connection));

  // Signing in empties it; a loader started before the sign-in restores nothing.
  const std::string renewed = "token-renewed-0123456789abcdef";
  server_.on("POST", "/api/client/passport/login", ok(json{{"access_token", renewed}}));
  server_.on("GET", "/api/client/device-statistics", ok(json{{"enabled", false}}));
  ASSERT_TRUE(p->call("account_request", json{{"action", "login"}, {"payload", {{"email", "u@example.test"}, {"password", "pw"}}}}));
  EXPECT_EQ(p->session.snapshot(), renewed);
  // The connection object is unchanged, but it was resolved under the previous session and loses
  // its authorisation with it.
  EXPECT_FALSE(p->account.native().native_node_still_authorised(*connection));
  // The file on disk now fits the renewed token, so only the stale epoch can keep the next load
  // from restoring it.
  ASSERT_TRUE(op::write_native_connection_cache(*dir, op::RouteConfig{server_.origin(), kApp, ""}, renewed, native));
  p->account.load_native_connection_cache(epoch);
  EXPECT_EQ(p->account.native().resolve_native_connection(id, false).error().text,
            std::string(op::kNativeLineUnauthorized));
  // The fingerprint follows the current token: it is the hex form of that token's digest.
  EXPECT_EQ(*p->account.native().session_fingerprint(), base::hex_encode(op::session_token_digest(renewed)));

  // Loaded for the new session, then signed out: gone again.
  p->account.load_native_connection_cache(p->account.session_epoch());
  ASSERT_TRUE(p->account.native().resolve_native_connection(id, false));
  server_.on("POST", "/api/client/logout", ok(true));
  ASSERT_TRUE(p->call("account_request", json{{"action", "logout"}}));
  EXPECT_EQ(p->session.snapshot(), std::nullopt);
  EXPECT_EQ(p->account.native().session_fingerprint().error().text, "请先登录");
  p->account.load_native_connection_cache(p->account.session_epoch());  // the saved login has no token now
  EXPECT_EQ(p->session.snapshot(), std::nullopt);
}

}  // namespace
}  // namespace app
