/*
 * Calls the tool's entry in process and checks the exit code, the error line and the filters left
 * in the store. The fixture's environment answers a single name, the platform state root, which
 * points the run at the test's own machine state.
 */
#include "tools/stale-service-sweep/entry.h"

#include <gtest/gtest.h>

#include "tools/stale-service-sweep/tenant.h"
#include "tools/stale-service-sweep/test_support.h"

namespace sweep {
namespace {

using sweep::testing::FakeClock;
using sweep::testing::MachineState;

class EntryTest : public ::testing::Test {
 protected:
  Outcome run_with(std::vector<std::string_view> args, std::string_view manifest) {
    EnvLookup env = [this](std::string_view name) -> std::optional<std::string> {
      if (name == "CORVANE_PLATFORM_DIR") return machine_.root().string();
      return std::nullopt;
    };
    return run(args, manifest, env, clock_);
  }
  MachineState machine_;
  FakeClock clock_;
  // Carries the same tenant the tests use to name their filters, so the service name derived from
  // this manifest matches the stored ones.
  const std::string manifest_ = std::string(R"({"tenant":")") + SWEEP_TENANT + R"("})";
};

TEST_F(EntryTest, AnyOtherCommandLineExitsTwoAndTouchesNothing) {
  // Three filters the cleanup would own, so a run that went ahead by mistake would show in the
  // count below.
  machine_.write_store(legacy_service_name(SWEEP_TENANT),
                       machine_.owned_filters(legacy_service_name(SWEEP_TENANT), 3));
  const std::vector<std::vector<std::string_view>> wrong = {
      {}, {"--cleanup", "--cleanup"}, {"--cleanup", "x"}, {"--CLEANUP"}, {"cleanup"}, {"-cleanup"}, {"--cleanup "},
      {""}, {"/cleanup"}};
  for (const auto& args : wrong) {
    auto outcome = run_with(args, manifest_);
    EXPECT_EQ(outcome.exit_code, 2);
    EXPECT_FALSE(outcome.error_line);
  }
  EXPECT_EQ(machine_.filter_keys().size(), 3u);
}

TEST_F(EntryTest, TheManifestIsReadFirst) {
  // Covers unparsable text, JSON that is not an object, and a tenant that is absent, empty, a
  // number, one digit short (19) or in upper case. The bare string is a well-formed id but not
  // inside an object.
  const std::string_view broken[] = {"", "{", "[]", "null", R"({"tenant":""})", R"({"tenant":7})",
                                     R"({"files":{}})", R"("7d41c2e9a05b8f3316ae")",
                                     R"({"tenant":"7d41c2e9a05b8f3316a"})", R"({"tenant":"7D41C2E9A05B8F3316AE"})",
                                     R"({"application":"app_Wq3Ny8Rk_Lt5v-Pd7MsHc2Ez"})"};
  for (auto manifest : broken) {
    SCOPED_TRACE(manifest);
    // The wrong argument must also give 1 here, not 2, which proves that the manifest is judged
    // before the command line.
    for (auto args : {std::vector<std::string_view>{"--cleanup"}, std::vector<std::string_view>{"--bad"}}) {
      auto outcome = run_with(args, manifest);
      EXPECT_EQ(outcome.exit_code, 1);
      EXPECT_FALSE(outcome.error_line);
    }
  }
  EXPECT_EQ(manifest_tenant(R"({"files":{"pelk.exe":"00"},"tenant":"0123456789abcdef0123"})"), "0123456789abcdef0123");
  // Built with the client's one tenant setting.
  EXPECT_EQ(manifest_tenant(embedded_manifest()), SWEEP_TENANT);
}

TEST_F(EntryTest, SuccessAndFailure) {
  const auto name = legacy_service_name(SWEEP_TENANT);
  machine_.write_store(name, machine_.owned_filters(name, 4));
  auto ok = run_with({"--cleanup"}, manifest_);
  EXPECT_EQ(ok.exit_code, 0);
  EXPECT_FALSE(ok.error_line);
  EXPECT_TRUE(machine_.filter_keys().empty());

  // With "after" at 0 the very first open fails with status 5, so no filter is touched.
  machine_.write_store(name, machine_.owned_filters(name, 4), {{"FwpmEngineOpen0", {{"after", 0}, {"status", 5}}}});
  auto failed = run_with({"--cleanup"}, manifest_);
  EXPECT_EQ(failed.exit_code, 1);
  EXPECT_EQ(failed.error_line, "Access is denied.");
  EXPECT_EQ(machine_.filter_keys().size(), 4u);
}

}  // namespace
}  // namespace sweep
