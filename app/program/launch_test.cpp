// The program's command line: what each build lets it set, and which values are refused.
#include "app/program/launch.h"

#include <fstream>
#include <span>
#include <vector>

#include <gtest/gtest.h>

#include "base/testing/test_https_server.h"
#include "operator/constants.h"
#include "platform/fakes/temp_dir.h"

namespace program {
namespace {

namespace fs = std::filesystem;

base::Result<Launch> read(std::vector<std::string_view> args, LaunchPermissions permissions) {
  return read_launch(args, permissions);
}

// A command line `permissions` refuses, with the text it answers.
struct Refusal {
  std::vector<std::string_view> args;
  std::string text;
};

void expect_refusals(std::span<const Refusal> cases, LaunchPermissions permissions) {
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    auto launch = read_launch(c.args, permissions);
    ASSERT_FALSE(launch);
    EXPECT_EQ(launch.error().text, c.text);
  }
}

constexpr LaunchPermissions kShipped{};
constexpr LaunchPermissions kLocalRun{.automation = false, .stand_ins = true};
constexpr LaunchPermissions kWindowTests{.automation = true, .stand_ins = true};

// The shipped program refuses every option that would let a driver in or point it at a stand-in,
// whatever its value; arguments it does not know are left alone.
TEST(Launch, TheShippedProgramTakesNoOptionOfTheTestBuilds) {
  testsupport::TestAuthority authority;
  const std::string ca = authority.ca_file().string();
  const Refusal cases[] = {
      {{"--automation"}, "automation is not available in this build"},
      {{"--operator-origin", "https://127.0.0.1:1"}, "--operator-origin is not available in this build"},
      {{"--operator-ca", ca}, "--operator-ca is not available in this build"},
      {{"--operator-certificate", ca}, "--operator-certificate is not available in this build"},
      {{"--latency-check-url", "http://127.0.0.1:1/generate_204"}, "--latency-check-url is not available in this build"},
      {{"--geoip-base", "https://127.0.0.1:1/geoip/"}, "--geoip-base is not available in this build"},
      {{"--updater-key-file", ca}, "--updater-key-file is not available in this build"},
      {{"--update-host", "downloads.lanfan.test"}, "--update-host is not available in this build"},
  };
  expect_refusals(cases, kShipped);
  auto plain = read({"--minimized", "x"}, kShipped);
  ASSERT_TRUE(plain) << plain.error().text;
  EXPECT_FALSE(plain->automation);
  EXPECT_FALSE(plain->operator_ca);
}

TEST(Launch, TheLocalRunsBuildTakesTheStandInButNoDriver) {
  testsupport::TestAuthority authority;
  platform::TempDir dir;
  const fs::path key = dir.path() / "test.pub.b64";
  std::ofstream(key) << "UldTIGtleQ==\n";
  const std::string ca = authority.ca_file().string();
  const std::string key_file = key.string();
  auto launch = read({"--operator-ca", ca, "--operator-certificate", "server.crt", "--latency-check-url",
                      "http://127.0.0.1:38443/generate_204", "--geoip-base", "https://127.0.0.1:38443/geoip/",
                      "--updater-key-file", key_file, "--update-host", "downloads.lanfan.test"},
                     kLocalRun);
  ASSERT_TRUE(launch) << launch.error().text;
  EXPECT_EQ(launch->operator_origin, std::nullopt);
  EXPECT_EQ(launch->operator_ca, authority.ca_file());
  EXPECT_EQ(launch->operator_certificate, fs::absolute("server.crt"));
  EXPECT_EQ(launch->latency_check_url, "http://127.0.0.1:38443/generate_204");
  EXPECT_EQ(launch->geoip_base, "https://127.0.0.1:38443/geoip/");
  EXPECT_EQ(launch->updater_public_key, "UldTIGtleQ==");
  // The package host is reached where the build's operator origin is.
  const std::string authority_part = std::string(op::kDefaultApiOrigin).substr(std::string_view("https://").size());
  const std::string port = authority_part.substr(authority_part.rfind(':') + 1);
  EXPECT_EQ(launch->update_connect_to, "downloads.lanfan.test:" + port + ":" +
                                           authority_part.substr(0, authority_part.rfind(':')) + ":" + port);
  EXPECT_FALSE(read({"--automation"}, kLocalRun));

  auto driven = read({"--automation", "--update-host", "d.test", "--operator-origin", "https://[::1]:4443"}, kWindowTests);
  ASSERT_TRUE(driven) << driven.error().text;
  EXPECT_TRUE(driven->automation);
  EXPECT_EQ(driven->update_connect_to, "d.test:4443:[::1]:4443");
}

TEST(Launch, RefusesValuesItCannotUse) {
  platform::TempDir dir;
  const fs::path not_pem = dir.path() / "ca.crt";
  std::ofstream(not_pem) << "not a certificate\n";
  const std::string not_pem_text = not_pem.string();
  const std::string missing_key = (dir.path() / "none.pub.b64").string();
  const Refusal cases[] = {
      {{"--operator-ca"}, "--operator-ca needs a value"},
      {{"--operator-origin", "http://127.0.0.1:1"}, "--operator-origin needs an https origin"},
      {{"--operator-ca", not_pem_text}, "no certificate in the trusted authority file " + not_pem_text},
      {{"--latency-check-url", "/generate_204"}, "--latency-check-url needs an http or https address"},
      {{"--latency-check-url", "http://user:secret@127.0.0.1/generate_204"},
       "--latency-check-url needs an http or https address"},
      {{"--geoip-base", "http://127.0.0.1:38443/geoip/"}, "--geoip-base needs an https address"},
      {{"--geoip-base", "file:///tmp/lists/"}, "--geoip-base needs an https address"},
      {{"--updater-key-file", missing_key}, "cannot read the updater key file " + missing_key},
      {{"--operator-origin", "https://127.0.0.1", "--update-host", "d.test"},
       "--update-host needs an operator origin with a port"},
  };
  expect_refusals(cases, kLocalRun);
}

}  // namespace
}  // namespace program
