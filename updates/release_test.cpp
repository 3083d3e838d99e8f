// The updater component: its settings, the endpoint URL, the release document and the release
// request against a loopback HTTPS server.
#include "updates/release.h"

#include <gtest/gtest.h>

#include "base/testing/test_https_server.h"
#include "updates/constants.h"
#include "updates/testing_fixtures.h"

namespace updates {
namespace {

using nlohmann::json;
using testsupport::ScriptedResponse;
using testing::kReleasePath;

TEST(UpdaterSettings, ReadsTheDescriptionsSectionStrictly) {
  auto config = read_updater_settings(
      {{"endpoints", {"https://api.example.com/u/{{target}}"}}, {"pubkey", "KEY"}, {"require-signed-version", true},
       {"windows", {{"installMode", "quiet"}, {"installer-args", {"/S"}}}}, {"unknown", 1}});
  ASSERT_TRUE(config) << config.error().text;
  EXPECT_TRUE(config->require_signed_version);
  EXPECT_EQ(config->install_mode, InstallMode::kQuiet);
  EXPECT_EQ(config->installer_args, std::vector<std::string>{"/S"});
  EXPECT_EQ(read_updater_settings({{"pubkey", "KEY"}, {"windows", nullptr}})->install_mode, InstallMode::kPassive);

  struct Case {
    json updater;
    std::string message;
  };
  const Case refused[] = {
      {{{"endpoints", {"http://api.example.com/u"}}, {"pubkey", "KEY"}},
       "The configured updater endpoint must use a secure protocol like `https`."},
      {{{"endpoints", json::array()}}, "missing field `pubkey`"},
      {{{"pubkey", "KEY"}, {"allowDowngrades", true}, {"allow-downgrades", false}}, "duplicate field `allowDowngrades`"},
      {{{"pubkey", "KEY"}, {"windows", {{"installMode", "Quiet"}}}}, "`basicUi`, `quiet`, `passive`"},
      {{{"pubkey", "KEY"}, {"endpoints", {"not a url"}}}, "invalid endpoint"},
  };
  for (const Case& c : refused) {
    auto read = read_updater_settings(c.updater);
    ASSERT_FALSE(read) << c.updater.dump();
    EXPECT_NE(read.error().text.find(c.message), std::string::npos) << read.error().text;
    EXPECT_NE(read.error().text.find("plugins.updater"), std::string::npos) << read.error().text;
  }
  EXPECT_TRUE(read_updater_settings(
      {{"endpoints", {"http://api.example.com/u"}}, {"pubkey", "KEY"}, {"dangerousInsecureTransportProtocol", true}}));
}

TEST(ReleaseEndpoint, FillsThePlaceholdersInPathAndQuery) {
  EXPECT_EQ(*endpoint_url("https://api.example.com/api/client/updates/{{target}}/{{arch}}/{{current_version}}",
                          *parse_semver("3.0.3")),
            "https://api.example.com/api/client/updates/windows/x86_64/3.0.3");
  EXPECT_EQ(*endpoint_url("https://api.example.com/u?v={{current_version}}&b={{bundle_type}}", *parse_semver("1.0.0+a")),
            "https://api.example.com/u?v=1.0.0%2Ba&b=nsis");
}

TEST(ReleaseDocument, ReadsVersionsDatesAndPlatformEntries) {
  auto release = read_release_document(
      {{"version", "v3.0.4"}, {"pub_date", "2024-05-01T08:30:00.120+08:00"}, {"url", "https://d.example.com/a.exe"},
       {"signature", "SIG"}, {"force_update", true}});
  ASSERT_TRUE(release) << release.error().text;
  EXPECT_EQ(release->version.text(), "3.0.4");
  EXPECT_EQ(format_release_date(*release->date), "2024-05-01 8:30:00.12 +08:00:00");
  EXPECT_EQ(format_release_date(*parse_rfc3339("2024-05-01T18:30:00Z")), "2024-05-01 18:30:00.0 +00:00:00");
  EXPECT_EQ(format_release_date(*parse_rfc3339("2024-05-01T08:30:00.500-05:30")), "2024-05-01 8:30:00.5 -05:30:00");
  EXPECT_EQ(find_platform(*release, std::nullopt)->url, "https://d.example.com/a.exe");
  EXPECT_EQ(read_release_document({{"name", "3.0.4"}, {"url", "https://d.example.com/a"}, {"signature", ""}})
                ->version.text(),
            "3.0.4");

  const std::pair<json, std::string> refused[] = {
      {{{"version", "3.0"}, {"url", "https://d.example.com/a"}, {"signature", ""}}, "invalid version"},
      {{{"version", "3.0.4"}, {"signature", ""}}, "the `url` field was not set on the updater response"},
      {{{"version", "3.0.4"}, {"url", "https://d.example.com/a"}}, "the `signature` field was not set on the updater response"},
      {{{"version", "3.0.4"}, {"url", "https://d.example.com/a"}, {"signature", ""}, {"pub_date", "2024-02-30T00:00:00Z"}},
       "invalid value for `pub_date`: "},
      {{{"version", "3.0.4"}, {"platforms", {{"windows-x86_64", {{"url", "https://d.example.com/a"}}}}}},
       "missing field `signature`"},
  };
  for (const auto& [doc, message] : refused) {
    auto read = read_release_document(doc);
    ASSERT_FALSE(read) << doc.dump();
    EXPECT_NE(read.error().text.find(message), std::string::npos) << read.error().text;
  }
}

TEST(ReleaseDocument, ChoosesThisPlatformsEntry) {
  auto entry = [](json platforms) {
    auto release = read_release_document({{"version", "3.0.4"}, {"platforms", std::move(platforms)}});
    EXPECT_TRUE(release) << release.error().text;
    auto found = find_platform(*release, std::nullopt);
    return found ? found->url : found.error().text;
  };
  const json a = {{"url", "https://d.example.com/nsis.exe"}, {"signature", "S"}};
  const json b = {{"url", "https://d.example.com/plain.exe"}, {"signature", "S"}};
  EXPECT_EQ(entry({{"windows-x86_64-nsis", a}, {"windows-x86_64", b}}), "https://d.example.com/nsis.exe");
  EXPECT_EQ(entry({{"windows-x86_64", b}}), "https://d.example.com/plain.exe");
  EXPECT_EQ(entry({{"linux-x86_64", b}}),
            "None of the fallback platforms `[\"windows-x86_64-nsis\", \"windows-x86_64\"]` were found in the "
            "response `platforms` object");
}

class ReleaseRequest : public ::testing::Test {
 protected:
  CheckOptions options(std::vector<std::string> endpoints) {
    CheckOptions o;
    o.config.endpoints = std::move(endpoints);
    o.config.pubkey = "KEY";
    o.current = *parse_semver("3.0.3");
    o.test_trust_file = authority_.ca_file();
    return o;
  }
  std::string endpoint(const testsupport::TestHttpsServer& server) const {
    return server.origin() + "/api/client/updates/{{target}}/{{arch}}/{{current_version}}";
  }
  std::string outcome(const CheckOptions& o) {
    auto found = check_for_update(o);
    if (!found) return "error: " + found.error().text;
    return *found ? "update " + (*found)->version : "none";
  }
  static ScriptedResponse release(const std::string& version, json platforms = nullptr) {
    json doc = {{"version", version}, {"notes", "n"}};
    if (platforms.is_null()) {
      doc["url"] = "https://d.example.com/a.exe";
      doc["signature"] = "SIG";
    } else {
      doc["platforms"] = std::move(platforms);
    }
    return ScriptedResponse::json(200, doc.dump());
  }

  testsupport::TestAuthority authority_;
  testsupport::TestHttpsServer first_{authority_};
  testsupport::TestHttpsServer second_{authority_};
};

TEST_F(ReleaseRequest, AsksTheEndpointsInOrderUntilOneAnswers) {
  first_.on("GET", kReleasePath, ScriptedResponse::json(204, ""));
  second_.on("GET", kReleasePath, release("3.0.4"));
  EXPECT_EQ(outcome(options({endpoint(first_), endpoint(second_)})), "none");
  EXPECT_EQ(second_.count(), 0u);
  const auto sent = first_.requests("GET", kReleasePath);
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_EQ(sent[0].header("Accept"), "application/json");

  first_.set_keep_alive(false);
  first_.on("GET", kReleasePath, ScriptedResponse::drop());
  second_.on("GET", kReleasePath, ScriptedResponse::json(204, ""));
  EXPECT_EQ(outcome(options({endpoint(first_), endpoint(second_)})), "none");

  second_.on("GET", kReleasePath, ScriptedResponse::json(500, "{}"));
  EXPECT_EQ(outcome(options({endpoint(first_), endpoint(second_)})).rfind("error: ", 0), 0u);
  EXPECT_NE(outcome(options({endpoint(first_), endpoint(second_)})),
            "error: Could not fetch a valid release JSON from the remote");

  first_.on("GET", kReleasePath, ScriptedResponse::json(500, "{}"));
  EXPECT_EQ(outcome(options({endpoint(first_), endpoint(second_)})),
            "error: Could not fetch a valid release JSON from the remote");

  // Not a document: the next endpoint is asked. Not JSON at all: the check ends there.
  first_.on("GET", kReleasePath, ScriptedResponse::json(200, R"({"version":"3.0.4"})"));
  second_.on("GET", kReleasePath, release("3.0.5"));
  EXPECT_EQ(outcome(options({endpoint(first_), endpoint(second_)})), "update 3.0.5");
  second_.clear_log();
  first_.on("GET", kReleasePath, ScriptedResponse::json(200, "<html></html>"));
  EXPECT_EQ(outcome(options({endpoint(first_), endpoint(second_)})).rfind("error: ", 0), 0u);
  EXPECT_EQ(second_.count(), 0u);

  EXPECT_EQ(outcome(options({})), "error: Updater does not have any endpoints set.");
}

TEST_F(ReleaseRequest, AReleaseDocumentJustOverItsCapEndsTheCheck) {
  std::string doc = release("3.0.4").body;
  doc.append(kMaxReleaseDocumentBytes - doc.size(), ' ');
  first_.on("GET", kReleasePath, ScriptedResponse::json(200, doc));
  second_.on("GET", kReleasePath, release("3.0.5"));
  EXPECT_EQ(outcome(options({endpoint(first_), endpoint(second_)})), "update 3.0.4");
  first_.on("GET", kReleasePath, ScriptedResponse::json(200, doc + " "));
  EXPECT_EQ(outcome(options({endpoint(first_), endpoint(second_)})).rfind("error: ", 0), 0u);
  EXPECT_EQ(second_.count(), 0u);
}

TEST_F(ReleaseRequest, DecidesByVersionOrderAndLooksUpThePlatformOfEveryRelease) {
  for (auto [version, expected] : {std::pair{"3.0.3", "none"}, {"3.0.4", "update 3.0.4"}, {"3.0.3+1", "update 3.0.3+1"},
                                   {"3.0.4-beta", "update 3.0.4-beta"}, {"3.0.3-beta", "none"}, {"3.0.10", "update 3.0.10"},
                                   {"v3.0.4", "update 3.0.4"}}) {
    first_.on("GET", kReleasePath, release(version));
    EXPECT_EQ(outcome(options({endpoint(first_)})), expected) << version;
  }
  CheckOptions downgrades = options({endpoint(first_)});
  downgrades.config.allow_downgrades = true;
  first_.on("GET", kReleasePath, release("3.0.2"));
  EXPECT_EQ(outcome(downgrades), "update 3.0.2");
  first_.on("GET", kReleasePath, release("3.0.3"));
  EXPECT_EQ(outcome(downgrades), "none");

  // A table without this platform fails the check even for a release that is not newer.
  first_.on("GET", kReleasePath, release("3.0.3", {{"linux-x86_64", {{"url", "https://d.example.com/a"}, {"signature", "S"}}}}));
  EXPECT_EQ(outcome(options({endpoint(first_)})).rfind("error: None of the fallback platforms", 0), 0u);
}

// The client's log lines of one check, as "<level> <message>".
std::vector<std::string> logged(const engine::ConnectionLog& log) {
  std::vector<std::string> out;
  for (const std::string& line : log.lines()) {
    const auto level = line.find(" level=");
    const auto message = line.find(" msg=\"");
    out.push_back(line.substr(level + 7, line.find(' ', level + 1) - level - 7) + " " +
                  line.substr(message + 6, line.size() - message - 7));
  }
  return out;
}

TEST_F(ReleaseRequest, WritesTheComponentsDiagnosticsToTheClientsLog) {
  const std::string first_url = first_.origin() + kReleasePath;
  const std::string second_url = second_.origin() + kReleasePath;
  const auto check = [&](CheckOptions o) {
    engine::ConnectionLog log;
    o.log = &log;
    (void)check_for_update(o);
    return logged(log);
  };

  // A failed request and a status that is no success.
  first_.set_keep_alive(false);
  first_.on("GET", kReleasePath, ScriptedResponse::drop());
  second_.on("GET", kReleasePath, ScriptedResponse::json(500, "{}"));
  auto lines = check(options({endpoint(first_), endpoint(second_)}));
  ASSERT_EQ(lines.size(), 4u);
  EXPECT_EQ(lines[0], "info [updater] checking for updates " + first_url);
  EXPECT_EQ(lines[1].rfind("error [updater] failed to check for updates: ", 0), 0u) << lines[1];
  EXPECT_EQ(lines[2], "info [updater] checking for updates " + second_url);
  EXPECT_EQ(lines[3], "error [updater] update endpoint did not respond with a successful status code");

  // No release, then a document that is none, then one that is read and its platform looked up.
  first_.on("GET", kReleasePath, ScriptedResponse::json(204, ""));
  EXPECT_EQ(check(options({endpoint(first_)})),
            (std::vector<std::string>{"info [updater] checking for updates " + first_url,
                                      "info [updater] update endpoint returned 204 No Content"}));
  first_.on("GET", kReleasePath, ScriptedResponse::json(200, R"({"version":"3.0.4"})"));
  const json platforms = {{"windows-x86_64", {{"url", "https://d.example.com/a"}, {"signature", "S"}}}};
  second_.on("GET", kReleasePath, release("3.0.4", platforms));
  EXPECT_EQ(check(options({endpoint(first_), endpoint(second_)})),
            (std::vector<std::string>{
                "info [updater] checking for updates " + first_url,
                R"(info [updater] update response: {"version":"3.0.4"})",
                "error [updater] failed to deserialize update response: the `url` field was not set on the updater "
                "response",
                "info [updater] checking for updates " + second_url,
                R"(info [updater] update response: {"notes":"n","platforms":{"windows-x86_64":{"signature":"S","url":"https://d.example.com/a"}},"version":"3.0.4"})",
                R"(info [updater] parsed release response {"notes":"n","platforms":{"windows-x86_64":{"signature":"S","url":"https://d.example.com/a"}},"pub_date":null,"version":"3.0.4"})",
                "info [updater] Searching for updater target 'windows-x86_64-nsis' in release data",
                "info [updater] Searching for updater target 'windows-x86_64' in release data"}));

  // The proxy, or none at all; a proxy's user name and password never reach the log.
  first_.on("GET", kReleasePath, ScriptedResponse::json(204, ""));
  CheckOptions direct = options({endpoint(first_)});
  direct.no_proxy = true;
  EXPECT_EQ(check(direct).at(0), "info [updater] disabling proxy");
  CheckOptions proxied = options({endpoint(first_)});
  proxied.proxy = transport::ProxySettings{"http://user:secret@127.0.0.1:9/",
                                           std::pair{std::string("name"), std::string("hidden-password")}};
  lines = check(proxied);
  ASSERT_FALSE(lines.empty());
  EXPECT_EQ(lines[0], "info [updater] using proxy http://127.0.0.1:9");
  for (const auto& line : lines) {
    EXPECT_EQ(line.find("secret"), std::string::npos) << line;
    EXPECT_EQ(line.find("hidden-password"), std::string::npos) << line;
  }
}

}  // namespace
}  // namespace updates
