// The update check as the front end's dialog sees it: the client's own rules over what the
// component offers, the answer, and what it leaves in the update state and the cache.
#include "updates/check.h"

#include <fstream>

#include <gtest/gtest.h>

#include "base/testing/connect_proxy.h"
#include "base/testing/test_https_server.h"
#include "platform/fakes/paths_fake.h"
#include "platform/fakes/temp_dir.h"
#include "updates/cache.h"
#include "updates/constants.h"
#include "updates/testing_fixtures.h"

namespace updates {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;
using testsupport::ScriptedResponse;
using testing::kReleasePath;

class FakePreferences final : public PreferencesSource {
 public:
  base::Result<settings::Preferences> load() override {
    if (!prefs) return base::fail("无法读取工具设置");
    return *prefs;
  }
  std::optional<settings::Preferences> prefs = settings::Preferences{};
};

class UpdateCheck : public ::testing::Test {
 protected:
  UpdateCheck() {
    config_.endpoints = {server_.origin() + "/api/client/updates/{{target}}/{{arch}}/{{current_version}}"};
    config_.pubkey = trust_.public_key;
    config_.require_signed_version = true;
  }
  void serve(json doc) { server_.on("GET", kReleasePath, ScriptedResponse::json(200, doc.dump())); }
  static json release(const std::string& version, const std::string& url, const std::string& signature) {
    return {{"version", version}, {"notes", "修复"}, {"pub_date", "2024-05-01T08:30:00Z"}, {"url", url},
            {"signature", signature}};
  }
  static json forced_release() {
    json doc = release("3.0.4", "https://downloads.example.com/a.exe", testing::signature("signed"));
    doc["force_update"] = true;
    return doc;
  }
  std::string check() {
    auto answer = update_check(deps_);
    return answer ? answer->dump() : answer.error().text;
  }
  std::string check_release_outcome() {
    auto found = check_release(release_check_);
    if (!found) return found.error().text;
    return *found ? "release " + (*found)->version : "none";
  }
  bool cache_empty() { return !fs::exists(tmp_.path() / "cache" / "updates" / "package.json"); }

  testsupport::TestAuthority authority_;
  testsupport::TestHttpsServer server_{authority_};
  platform::TempDir tmp_;
  platform::FakePaths paths_{tmp_.path()};
  FakePreferences prefs_;
  UpdaterConfig config_;
  PackageTrust trust_ = testing::trust();
  ReleaseCheck release_check_{config_, "3.0.3", prefs_, authority_.ca_file()};
  Updates state_;
  UpdateCheckDeps deps_{state_, release_check_, paths_, trust_};
};

TEST_F(UpdateCheck, ReportsASignedReleaseAndFindsItsVerifiedPackageInTheCache) {
  const std::string sig = testing::signature("signed");
  serve(release("3.0.4", "https://downloads.example.com/corvane-3.0.4.exe", sig));
  EXPECT_EQ(json::parse(check()),
            (json{{"version", "3.0.4"}, {"notes", "修复"}, {"currentVersion", "3.0.3"},
                  {"date", "2024-05-01 8:30:00.0 +00:00:00"}, {"cached", false}, {"automatic", true},
                  {"downloadUrl", nullptr}, {"forceUpdate", false}}));
  {
    std::lock_guard lock(state_.pending_lock);
    ASSERT_TRUE(state_.pending && state_.pending->release);
    EXPECT_EQ(state_.pending->release->version, "3.0.4");
    EXPECT_EQ(state_.pending->package, std::nullopt);
  }
  const auto sent = server_.requests("GET", kReleasePath);
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_EQ(sent[0].header("x-qentra-platform"), "windows");

  ASSERT_TRUE((*UpdateCache::open(paths_)).store_package(testing::read_fixture("package.bin"), "3.0.4"));
  EXPECT_EQ(json::parse(check()).at("cached"), true);
  {
    std::lock_guard lock(state_.pending_lock);
    EXPECT_EQ(state_.pending->package, tmp_.path() / "cache" / "updates" / "package.bin");
  }
  EXPECT_FALSE(state_.busy.load());

  // A cached package written for another version is dropped.
  ASSERT_TRUE((*UpdateCache::open(paths_)).write(kVersionFile, R"({"version":"3.0.5"})"));
  EXPECT_EQ(json::parse(check()).at("cached"), false);
  EXPECT_TRUE(cache_empty());
}

TEST_F(UpdateCheck, AnUnsignedReleaseIsOfferedAsALinkFromANamedHost) {
  serve(release("3.0.4", "http://downloads.example.com/corvane.exe", "  \n"));
  const json info = json::parse(check());
  EXPECT_EQ(info.at("automatic"), false);
  EXPECT_EQ(info.at("downloadUrl"), "http://downloads.example.com/corvane.exe");
  EXPECT_EQ(info.at("cached"), false);
}

TEST_F(UpdateCheck, RefusesReleasesThatBreakTheClientsRules) {
  const std::string sig = testing::signature("signed");
  struct Case {
    const char* what;
    json doc;
    std::string_view expected;
  };
  auto forced = [](json doc, json value) {
    doc["force_update"] = std::move(value);
    return doc;
  };
  const Case cases[] = {
      {"unsigned on an address", release("3.0.4", "http://203.0.113.7/a.exe", ""), kDownloadUrlText},
      {"signed over http", release("3.0.4", "http://downloads.example.com/a.exe", sig), kDownloadUrlText},
      {"signed on localhost", release("3.0.4", "https://localhost/a.exe", sig), kDownloadUrlText},
      {"unsigned under .local", release("3.0.4", "https://box.local/a.exe", ""), kDownloadUrlText},
      {"credentials", release("3.0.4", "https://u:p@downloads.example.com/a.exe", sig), kDownloadUrlText},
      {"forced without signature", forced(release("3.0.4", "https://downloads.example.com/a.exe", " "), true),
       kForcedUnsignedText},
  };
  for (const Case& c : cases) {
    serve(c.doc);
    EXPECT_EQ(check(), c.expected) << c.what;
  }
  // A failed check keeps what an earlier one left.
  EXPECT_FALSE(state_.pending.has_value());

  // Only the JSON value true forces.
  for (json value : {json("true"), json(1)}) {
    serve(forced(release("3.0.4", "https://downloads.example.com/a.exe", " "), value));
    EXPECT_EQ(json::parse(check()).at("forceUpdate"), false) << value.dump();
  }
}

TEST_F(UpdateCheck, ARequestThatFailsGivesOneTextAndAConfigurationThatCannotWorkAnother) {
  server_.on("GET", kReleasePath, ScriptedResponse::json(500, "{}"));
  EXPECT_EQ(check(), kCheckFailedText);
  config_.endpoints.clear();
  EXPECT_EQ(check(), kConfigInvalidText);
}

TEST_F(UpdateCheck, OnlyANewerReleaseCountsWhateverTheComponentAllows) {
  config_.allow_downgrades = true;
  const std::string sig = testing::signature("signed");
  ASSERT_TRUE((*UpdateCache::open(paths_)).store_package(testing::read_fixture("package.bin"), "3.0.4"));
  state_.force = true;
  for (const char* version : {"3.0.3", "3.0.2", "3.0.3-rc.1"}) {
    serve(release(version, "https://downloads.example.com/a.exe", sig));
    EXPECT_EQ(check(), "null") << version;
  }
  EXPECT_TRUE(cache_empty());
  EXPECT_FALSE(state_.force.load());
  for (const char* version : {"3.0.4-beta.1", "3.0.3+1"}) {
    serve(release(version, "https://downloads.example.com/a.exe", sig));
    EXPECT_EQ(json::parse(check()).at("version"), version);
  }
}

TEST_F(UpdateCheck, AForcedReleaseSetsTheFlagThatConnectingReads) {
  serve(forced_release());
  EXPECT_EQ(json::parse(check()).at("forceUpdate"), true);
  EXPECT_TRUE(forced_update_pending(state_));
  server_.on("GET", kReleasePath, ScriptedResponse::json(204, ""));
  EXPECT_EQ(check(), "null");
  EXPECT_FALSE(forced_update_pending(state_));
}

TEST_F(UpdateCheck, OneUpdateTaskAtATime) {
  serve(release("3.0.4", "https://downloads.example.com/a.exe", testing::signature("signed")));
  {
    auto download = UpdateTask::begin(state_);
    ASSERT_TRUE(download);
    EXPECT_EQ(check(), kTaskRunningText);
  }
  EXPECT_EQ(json::parse(check()).at("version"), "3.0.4");
}

TEST_F(UpdateCheck, TheReleaseRequestGoesThroughTheChosenUpstreamProxy) {
  serve(release("3.0.4", "https://downloads.example.com/a.exe", testing::signature("signed")));
  prefs_.prefs = std::nullopt;  // unreadable preferences: straight to the server
  EXPECT_EQ(check_release_outcome(), "release 3.0.4");

  testsupport::ConnectProxy proxy;
  settings::Preferences prefs;
  prefs.builtin_proxy = true;
  prefs.proxy_url = proxy.url();
  prefs.proxy_username = "user";
  prefs.proxy_password = "secret";
  prefs_.prefs = prefs;
  EXPECT_EQ(check_release_outcome(), "release 3.0.4");
  EXPECT_EQ(proxy.tunnels(), std::vector<std::string>{"127.0.0.1:" + std::to_string(server_.port())});
  EXPECT_EQ(proxy.authorizations(), std::vector<std::string>{"Basic dXNlcjpzZWNyZXQ="});

  prefs.builtin_proxy = false;
  prefs_.prefs = prefs;
  EXPECT_EQ(check_release_outcome(), "release 3.0.4");
  EXPECT_EQ(proxy.tunnels().size(), 1u);

  prefs.builtin_proxy = true;
  prefs.proxy_url = "not a proxy url";
  prefs_.prefs = prefs;
  EXPECT_EQ(check_release_outcome(), kProxyInvalidText);
}

}  // namespace
}  // namespace updates
