// The updater component's own commands against a loopback HTTPS server: the check's answer and
// what it stores, the streamed download's events and refusals, the installation with the
// installer launch fake, and the window's resource table between them.
#include "updates/updater_commands.h"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "base/base64.h"
#include "base/testing/test_https_server.h"
#include "platform/fakes/installer_launch_fake.h"
#include "platform/fakes/temp_dir.h"
#include "updates/testing_fixtures.h"

namespace updates {
namespace {

using nlohmann::json;
using nlohmann::ordered_json;
using testing::kReleasePath;
using testing::read_fixture;
using testing::signature;
using testsupport::ScriptedResponse;

class RecordingChannel final : public DownloadEventChannel {
 public:
  base::Status send(std::string_view text) override {
    std::lock_guard lock(lock_);
    sent_.emplace_back(text);
    // A channel that cannot deliver must not stop the download.
    if (refuse) return base::fail(std::string("channel closed"));
    return {};
  }
  std::vector<std::string> sent() const {
    std::lock_guard lock(lock_);
    return sent_;
  }
  bool refuse = false;

 private:
  mutable std::mutex lock_;
  std::vector<std::string> sent_;
};

class UpdaterCommands : public ::testing::Test {
 protected:
  UpdaterCommands() {
    auto env = std::make_shared<UpdaterCommandEnv>();
    env->config.endpoints = {server_.origin() + "/api/client/updates/{{target}}/{{arch}}/{{current_version}}"};
    env->config.pubkey = read_fixture("test.pub.b64");
    env->config.require_signed_version = true;
    env->running_version = *parse_semver("3.0.3");
    env->app_name = "app";
    env->temp_parent = tmp_.path();
    env->launch = &launch_;
    env->test_trust_file = authority_.ca_file();
    env_ = env;
    caller_.resources = std::make_shared<WindowResources>();
    caller_.on_event = channel_;
  }

  base::Result<ordered_json> run(std::string_view name, json args) {
    auto task = dispatch_updater_command(env_, name, std::move(args), caller_);
    if (!task) return base::fail(std::string("not handled"));
    return task->get();
  }
  std::string outcome(std::string_view name, json args) {
    auto answer = run(name, std::move(args));
    return answer ? answer->dump() : answer.error().text;
  }

  json release_doc(const std::string& version, const std::string& sig_case) {
    return {{"version", version},          {"notes", "fixes"}, {"pub_date", "2024-05-01T08:30:00+02:00"},
            {"url", server_.origin() + "/pkg"}, {"signature", signature(sig_case)}};
  }
  // A checked update whose package the server serves as `body`.
  std::uint32_t checked(const std::string& sig_case, ScriptedResponse body) {
    server_.on("GET", kReleasePath, ScriptedResponse::json(200, release_doc("3.0.4", sig_case).dump()));
    server_.on("GET", "/pkg", std::move(body));
    auto answer = run("check", json::object());
    EXPECT_TRUE(answer && answer->is_object()) << (answer ? answer->dump() : answer.error().text);
    return answer && answer->is_object() ? (*answer)["rid"].get<std::uint32_t>() : UINT32_MAX;
  }
  static ScriptedResponse served(std::string bytes, ScriptedResponse::Kind kind = ScriptedResponse::Kind::kRespond) {
    ScriptedResponse r;
    r.kind = kind;
    r.body = std::move(bytes);
    return r;
  }

  testsupport::TestAuthority authority_;
  testsupport::TestHttpsServer server_{authority_};
  platform::TempDir tmp_;
  platform::FakeInstallerLaunch launch_;
  std::shared_ptr<UpdaterCommandEnv> env_;
  std::shared_ptr<RecordingChannel> channel_ = std::make_shared<RecordingChannel>();
  UpdaterCaller caller_;
};

TEST_F(UpdaterCommands, CheckAnswersInKeyOrderAndStoresTheUpdateOnlyWhenThereIsOne) {
  server_.on("GET", kReleasePath, ScriptedResponse::json(200, release_doc("3.0.4", "signed").dump()));
  auto answer = run("check", {{"headers", {{"X-Extra", "1"}}}, {"timeout", 20000}});
  ASSERT_TRUE(answer) << answer.error().text;
  std::vector<std::string> keys;
  for (const auto& item : answer->items()) keys.push_back(item.key());
  EXPECT_EQ(keys, (std::vector<std::string>{"rid", "currentVersion", "version", "date", "body", "rawJson"}));
  EXPECT_EQ((*answer)["currentVersion"], "3.0.3");
  EXPECT_EQ((*answer)["version"], "3.0.4");
  EXPECT_EQ((*answer)["date"], "2024-05-01T08:30:00+02:00");
  EXPECT_EQ((*answer)["body"], "fixes");
  EXPECT_EQ((*answer)["rawJson"]["url"], server_.origin() + "/pkg");
  EXPECT_EQ(server_.requests("GET", kReleasePath).back().header("X-Extra"), "1");
  auto stored = caller_.resources->update((*answer)["rid"].get<std::uint32_t>());
  ASSERT_TRUE(stored);
  EXPECT_EQ((*stored)->download_url, server_.origin() + "/pkg");

  // No newer release, a bad proxy, a bad header: nothing more is stored.
  server_.on("GET", kReleasePath, ScriptedResponse::json(200, release_doc("3.0.3", "current").dump()));
  EXPECT_EQ(outcome("check", json::object()), "null");
  EXPECT_FALSE(run("check", {{"proxy", "not a url"}}));
  EXPECT_EQ(outcome("check", {{"headers", {{"Bad Name", "1"}}}}), "invalid HTTP header name");
  EXPECT_EQ(caller_.resources->size(), 1u);
}

TEST_F(UpdaterCommands, CheckWithAFixedTargetTakesThatPlatformsEntry) {
  json doc = {{"version", "3.0.4"},
              {"platforms",
               {{"windows-x86_64", {{"url", "https://a.example/w.exe"}, {"signature", "s"}}},
                {"custom", {{"url", "https://a.example/c.exe"}, {"signature", "s"}}}}}};
  server_.on("GET", kReleasePath, ScriptedResponse::json(200, doc.dump()));
  auto answer = run("check", {{"target", "custom"}});
  ASSERT_TRUE(answer) << answer.error().text;
  EXPECT_EQ((*answer)["date"], nullptr);
  EXPECT_EQ((*caller_.resources->update((*answer)["rid"].get<std::uint32_t>()))->download_url, "https://a.example/c.exe");
  EXPECT_EQ(outcome("check", {{"target", "absent"}}),
            "the platform `absent` was not found in the response `platforms` object");
}

TEST_F(UpdaterCommands, DownloadSendsItsEventsVerifiesAndStoresTheBytes) {
  const std::string package = read_fixture("package.bin");
  const std::uint32_t rid = checked("signed", served(package));
  channel_->refuse = true;
  auto answer = run("download", {{"rid", rid}});
  ASSERT_TRUE(answer) << answer.error().text;
  const auto bytes = caller_.resources->bytes(answer->get<std::uint32_t>());
  ASSERT_TRUE(bytes);
  EXPECT_EQ((*bytes)->bytes, package);

  const auto sent = channel_->sent();
  ASSERT_GE(sent.size(), 3u);
  EXPECT_EQ(sent.front(), fmt::format(R"({{"event":"Started","data":{{"contentLength":{}}}}})", package.size()));
  EXPECT_EQ(sent.back(), R"({"event":"Finished"})");
  std::size_t total = 0;
  for (std::size_t i = 1; i + 1 < sent.size(); ++i) {
    const json event = json::parse(sent[i]);
    ASSERT_EQ(event["event"], "Progress") << sent[i];
    total += event["data"]["chunkLength"].get<std::size_t>();
  }
  EXPECT_EQ(total, package.size());
  const auto request = server_.requests("GET", "/pkg").back();
  EXPECT_EQ(request.header("Accept"), "application/octet-stream");
  EXPECT_EQ(request.header("User-Agent"), std::string(kUserAgent));
}

TEST_F(UpdaterCommands, DownloadRefusalsStoreNothing) {
  const std::string package = read_fixture("package.bin");
  ScriptedResponse not_found;
  not_found.status = 404;
  struct Case {
    const char* name;
    std::string sig_case;
    ScriptedResponse body;
    json headers;
    std::string error;
    std::vector<std::string> events;
  };
  const std::string other_version =
      "The update was signed for version 3.0.5 but the update endpoint announced version 3.0.4. The endpoint response "
      "may have been tampered with to force installing a different release.";
  const Case cases[] = {
      {"404", "signed", not_found, json::object(), "`Download request failed with status: 404 Not Found`", {}},
      {"blank in name", "signed", served(package), {{"X Bad", "1"}}, "invalid HTTP header name", {}},
      {"control in value", "signed", served(package), {{"X-Ok", "a\nb"}}, "failed to parse header value", {}},
      {"empty body", "signed", served(""), json::object(), "", {R"({"event":"Finished"})"}},
      {"other version", "other", served(package, ScriptedResponse::Kind::kUnsized), json::object(), other_version, {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto recorded = std::make_shared<RecordingChannel>();
    caller_.on_event = recorded;
    const std::uint32_t rid = checked(c.sig_case, c.body);
    const std::size_t before = caller_.resources->size();
    auto answer = run("download", {{"rid", rid}, {"headers", c.headers}});
    ASSERT_FALSE(answer);
    if (!c.error.empty()) {
      EXPECT_EQ(answer.error().text, c.error);
    }
    if (c.sig_case == "other") {
      // Unsized: the size is unknown, and Finished comes before the verification fails.
      ASSERT_FALSE(recorded->sent().empty());
      EXPECT_EQ(recorded->sent().front(), R"({"event":"Started","data":{"contentLength":null}})");
      EXPECT_EQ(recorded->sent().back(), R"({"event":"Finished"})");
    } else {
      EXPECT_EQ(recorded->sent(), c.events);
    }
    EXPECT_EQ(caller_.resources->size(), before);
  }
}

TEST_F(UpdaterCommands, APackageLongerThanTheCapIsRefusedAsItArrives) {
  const std::string package = read_fixture("package.bin");
  env_->max_package_bytes = package.size() - 1;
  const std::uint32_t rid = checked("signed", served(package));
  auto answer = run("download", {{"rid", rid}});
  ASSERT_FALSE(answer);
  EXPECT_EQ(caller_.resources->size(), 1u);
  env_->max_package_bytes = package.size();
  EXPECT_TRUE(run("download", {{"rid", rid}}));
}

TEST(AnnouncedLength, OnlyAPlainDecimalCountAnnouncesASize) {
  const std::pair<std::string_view, std::optional<std::uint64_t>> cases[] = {
      {"123", 123},  {"+123", 123},   {"0", 0},          {"18446744073709551615", UINT64_MAX},
      {"-1", {}},    {"12a", {}},     {"+", {}},         {"-", {}},
      {"", {}},      {"1\x01" "2", {}}, {" 12", {}},     {"18446744073709551616", {}},
      {"++1", {}},
  };
  for (const auto& [value, expected] : cases) EXPECT_EQ(announced_length(value), expected) << value;
}

TEST_F(UpdaterCommands, ResourceIdsMustNameTheRightKind) {
  const std::uint32_t rid = checked("signed", served(read_fixture("package.bin")));
  const std::string unknown = "BadResource: invalid resource id 77";
  EXPECT_EQ(outcome("download", {{"rid", 77}}), unknown);
  EXPECT_EQ(outcome("download_and_install", {{"rid", 77}}), unknown);
  EXPECT_EQ(outcome("install", {{"updateRid", rid}, {"bytesRid", 77}}), unknown);
  EXPECT_EQ(outcome("install", {{"updateRid", rid}, {"bytesRid", rid}}),
            fmt::format("BadResource: invalid resource id {}", rid));
  EXPECT_EQ(outcome("install", {{"updateRid", 77}, {"bytesRid", rid}}), unknown);
  EXPECT_TRUE(launch_.starts().empty());
  caller_.resources->release_all();
  EXPECT_EQ(outcome("download", {{"rid", rid}}), fmt::format("BadResource: invalid resource id {}", rid));
  EXPECT_FALSE(dispatch_updater_command(env_, "other", json::object(), caller_));
}

TEST_F(UpdaterCommands, ArgumentsOfTheWrongTypeAreRefusedWithTheShellsTextBeforeAnyRequest) {
  const struct {
    const char* command;
    json args;
    std::string text;
  } cases[] = {
      {"check", {{"timeout", -1}}, "invalid args `timeout` for command `check`: invalid value: integer `-1`, expected u64"},
      {"check", {{"timeout", 1.5}},
       "invalid args `timeout` for command `check`: invalid type: floating point `1.5`, expected u64"},
      {"check", {{"headers", {{"X-Extra", 1}}}},
       "invalid args `headers` for command `check`: invalid type: integer `1`, expected a string"},
      {"check", {{"headers", json::array()}}, "invalid args `headers` for command `check`: invalid type: sequence, expected a map"},
      {"download", {{"rid", -1}}, "invalid args `rid` for command `download`: invalid value: integer `-1`, expected u32"},
      {"install", {{"updateRid", 4294967296u}, {"bytesRid", 0}},
       "invalid args `updateRid` for command `install`: invalid value: integer `4294967296`, expected u32"},
      {"install", {{"updateRid", 0}},
       "invalid args `bytesRid` for command `install`: command install missing required key bytesRid"},
  };
  for (const auto& c : cases) EXPECT_EQ(outcome(c.command, c.args), c.text) << c.command << " " << c.args.dump();
  EXPECT_TRUE(server_.requests().empty());
  EXPECT_EQ(caller_.resources->size(), 0u);
}

TEST_F(UpdaterCommands, InstallHonoursTheRestartFlagAndClosesTheBytes) {
  const std::uint32_t rid = checked("signed", served(read_fixture("installer.exe")));
  // installer.exe carries its own signature file.
  const std::string sig = base::base64_encode(read_fixture("installer.exe.minisig"));
  Update signed_update = **caller_.resources->update(rid);
  signed_update.signature = sig;
  const std::uint32_t update_rid = caller_.resources->add(signed_update);
  launch_.arguments = {"--minimized"};

  const auto bytes_rid = run("download", {{"rid", update_rid}});
  ASSERT_TRUE(bytes_rid) << bytes_rid.error().text;
  ASSERT_EQ(outcome("install", {{"updateRid", update_rid}, {"bytesRid", *bytes_rid}, {"restartAfterInstall", false}}),
            "null");
  ASSERT_EQ(launch_.starts().size(), 1u);
  EXPECT_EQ(launch_.starts()[0].parameters, "/P /UPDATE");
  EXPECT_FALSE(caller_.resources->bytes(bytes_rid->get<std::uint32_t>()));

  // The stored update keeps its relaunch flag: without the argument the installer restarts the client.
  const auto again = run("download", {{"rid", update_rid}});
  ASSERT_TRUE(again);
  ASSERT_EQ(outcome("install", {{"updateRid", update_rid}, {"bytesRid", *again}}), "null");
  EXPECT_EQ(launch_.starts()[1].parameters, "/P /UPDATE /R /ARGS --minimized");

  const std::size_t before = caller_.resources->size();
  ASSERT_EQ(outcome("download_and_install", {{"rid", update_rid}, {"restartAfterInstall", false}}), "null");
  EXPECT_EQ(launch_.starts()[2].parameters, "/P /UPDATE");
  EXPECT_EQ(caller_.resources->size(), before);

  // A start that fails keeps the bytes for another try.
  launch_.refuse = true;
  const auto kept = run("download", {{"rid", update_rid}});
  ASSERT_TRUE(kept);
  EXPECT_FALSE(run("install", {{"updateRid", update_rid}, {"bytesRid", *kept}}));
  EXPECT_TRUE(caller_.resources->bytes(kept->get<std::uint32_t>()));
}

TEST(UpdateSignature, TheSignedVersionMustMatchTheAnnouncedOne) {
  const std::string package = read_fixture("package.bin");
  const std::string key = read_fixture("test.pub.b64");
  const std::string missing =
      "The update signature does not specify the version it was signed for, which `requireSignedVersion` requires. "
      "Re-sign and re-publish this release, or disable `requireSignedVersion`.";
  struct Case {
    const char* sig_case;
    const char* expected;
    bool required;
    std::string error;  // empty: accepted
  };
  const Case cases[] = {
      {"signed", "3.0.4", true, ""},
      {"legacy", "3.0.4", true, ""},
      {"vprefixed", "3.0.4", true, ""},
      {"signed", "v3.0.4", true, ""},
      {"unversioned", "3.0.4", false, ""},
      {"unversioned", "3.0.4", true, missing},
      {"build", "3.0.4", true,
       "The update was signed for version 3.0.4+build but the update endpoint announced version 3.0.4. The endpoint "
       "response may have been tampered with to force installing a different release."},
  };
  for (const auto& c : cases) {
    const auto status = verify_update_signature(package, signature(c.sig_case), key, c.expected, c.required);
    EXPECT_EQ(status ? std::string() : status.error().text, c.error) << c.sig_case << " " << c.expected;
  }
  EXPECT_FALSE(verify_update_signature(package + "x", signature("signed"), key, "3.0.4", true));
}

TEST(Rfc3339, DatesKeepTheirOffsetAndRefuseWhatTheFormCannotHold) {
  const std::pair<ReleaseDate, std::string> cases[] = {
      {{2024, 5, 1, 8, 30, 0, "", 0}, "2024-05-01T08:30:00Z"},
      {{2024, 5, 1, 8, 30, 0, "250", -5 * 3600}, "2024-05-01T08:30:00.25-05:00"},
      {{2024, 5, 1, 8, 30, 0, "000", 5 * 3600 + 1800}, "2024-05-01T08:30:00+05:30"},
      {{2024, 5, 1, 8, 30, 0, "", 61}, "Failed to format date"},
      {{10000, 1, 1, 0, 0, 0, "", 0}, "Failed to format date"},
  };
  for (const auto& [date, text] : cases) {
    const auto out = rfc3339_text(date);
    EXPECT_EQ(out ? *out : out.error().text, text);
  }
}

}  // namespace
}  // namespace updates
