#include "engine/legacy_cleanup.h"

#include <sys/stat.h>

#include <cstdlib>
#include <fstream>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "base/process.h"
#include "base/tenant.h"
#include "engine/connection_log.h"
#include "engine/kernel_files.h"
#include "engine/service_ipc/constants.h"
#include "platform/constants.h"
#include "platform/fakes/elevation_fake.h"
#include "platform/fakes/paths_fake.h"
#include "platform/fakes/system_programs_fake.h"
#include "platform/fakes/temp_dir.h"
#include "platform/service_manager.h"

namespace engine {
namespace {

namespace fs = std::filesystem;

// An install whose resources hold the cleanup tool as built, and a machine state of its own
// that the tool and sc.exe find through CORVANE_PLATFORM_DIR.
class LegacyCleanupTest : public ::testing::Test {
 protected:
  void SetUp() override {
    base::ignore_sigpipe();
    fs::create_directories(tool_.parent_path());
    fs::copy_file(SWEEP_BINARY, tool_);
    fs::permissions(tool_, fs::perms::owner_all);
    ::setenv(platform::kEnvPlatformDir, paths_.platform_state_dir().value().c_str(), 1);
  }
  void TearDown() override { ::unsetenv(platform::kEnvPlatformDir); }

  void tamper() {
    std::fstream f(tool_, std::ios::in | std::ios::out | std::ios::binary);
    f.seekg(200);
    char byte = 0;
    f.get(byte);
    f.seekp(200);
    f.put(static_cast<char>(byte ^ 0x5a));
  }

  std::unique_ptr<platform::ServiceManager> table() {
    return platform::make_file_service_manager(paths_.platform_state_dir().value() / "services.json");
  }

  platform::TempDir dir_;
  platform::FakePaths paths_{dir_.path()};
  fs::path tool_ = dir_.path() / "resources/windows-tun/stale-service-sweep.exe";
  platform::FakeElevation elevation_;
};

TEST_F(LegacyCleanupTest, TheBuiltToolIsRecordedAndPassesTheCheck) {
  auto component = verify_service_component(paths_, "stale-service-sweep.exe");
  ASSERT_TRUE(component) << component.error().text;
  EXPECT_EQ(component->path, tool_);
  ASSERT_TRUE(component->file && *component->file);
  auto manifest = nlohmann::json::parse(service_component_manifest_text());
  EXPECT_TRUE(check_kernel_digest(SWEEP_BINARY, manifest["stale-service-sweep.exe"].get<std::string>()));
}

// The one manifest records every shipped component, each with the digest of its file as built, so
// the service link and the cleanup check the same records.
TEST(ComponentManifest, RecordsEveryComponentAsBuilt) {
  auto manifest = nlohmann::json::parse(service_component_manifest_text());
  ASSERT_TRUE(manifest.is_object());
  auto dir = fs::path(SWEEP_BINARY).parent_path();
  for (const char* name : {"stale-service-sweep.exe", "pelk-service.exe", "pelk-service-install.exe",
                           "pelk-service-uninstall.exe"}) {
    SCOPED_TRACE(name);
    ASSERT_TRUE(manifest.contains(name));
    ASSERT_TRUE(manifest[name].is_string());
    EXPECT_TRUE(check_kernel_digest(dir / name, manifest[name].get<std::string>()));
  }
}

TEST_F(LegacyCleanupTest, ATamperedToolIsRefusedAndNothingStarts) {
  tamper();
  auto done = run_legacy_cleanup(paths_, elevation_);
  ASSERT_FALSE(done);
  EXPECT_EQ(done.error().text, kKernelFileModified);
  EXPECT_TRUE(elevation_.runs.empty());
}

TEST_F(LegacyCleanupTest, VerificationTexts) {
  auto manifest = std::string(service_component_manifest_text());
  struct Case {
    std::string manifest;
    std::string_view text;
  };
  const Case cases[] = {
      {R"({"pelk-service.exe":"00"})", kServiceComponentRecordMissing},
      {R"({"stale-service-sweep.exe":7})", kServiceComponentRecordMissing},
      {"not json", kServiceComponentRecordMissing},
      {R"({"stale-service-sweep.exe":"short"})", kKernelRecordInvalid},
      {manifest, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.manifest);
    auto r = verify_service_component(paths_, "stale-service-sweep.exe", c.manifest);
    if (c.text.empty()) {
      EXPECT_TRUE(r);
    } else {
      ASSERT_FALSE(r);
      EXPECT_EQ(r.error().text, c.text);
    }
  }
  fs::remove(tool_);
  EXPECT_EQ(verify_service_component(paths_, "stale-service-sweep.exe").error().text, kServiceComponentMissing);
  EXPECT_TRUE(elevation_.runs.empty());
}

TEST_F(LegacyCleanupTest, TheExitCodeDecides) {
  ASSERT_TRUE(run_legacy_cleanup(paths_, elevation_));
  ASSERT_EQ(elevation_.runs.size(), 1u);
  EXPECT_EQ(elevation_.runs[0].program, tool_.string());
  EXPECT_EQ(elevation_.runs[0].args, std::vector<std::string>{"--cleanup"});
  EXPECT_TRUE(elevation_.runs[0].from_open_file);

  for (std::uint32_t code : {1u, 2u, 1460u}) {
    elevation_.exit_code = code;
    EXPECT_EQ(run_legacy_cleanup(paths_, elevation_).error().text, kLegacyCleanupFailed);
  }
  // A declined prompt is the cleanup's own failure to the user; the system's words are logged.
  elevation_.declined = true;
  EXPECT_EQ(run_legacy_cleanup(paths_, elevation_).error().text, kLegacyCleanupFailed);
  EXPECT_NE(connection_log().lines().back().find("The operation was canceled by the user. (os error 1223)"),
            std::string::npos);
}

// A file renamed over the tool's path between the check and the start does not run: the start
// runs the descriptor that was hashed.
TEST_F(LegacyCleanupTest, AFileSwappedInAfterTheCheckNeverRuns) {
  class Racing final : public platform::Elevation {
   public:
    Racing(fs::path path, fs::path dir) : path_(std::move(path)), dir_(std::move(dir)) {}
    platform::SysResult<bool> is_elevated() override { return false; }
    platform::SysResult<std::uint32_t> run_elevated(const std::string&, const std::vector<std::string>&,
                                                    std::chrono::milliseconds) override {
      return platform::sys_fail(platform::win::kAccessDenied);
    }
    platform::SysResult<std::uint32_t> run_elevated_file(const base::UniqueFd& file, const std::string& program,
                                                         const std::vector<std::string>& args,
                                                         std::chrono::milliseconds limit) override {
      auto impostor = dir_ / "impostor";
      std::ofstream(impostor) << "#!/bin/sh\nexit 3\n";
      fs::permissions(impostor, fs::perms::owner_all);
      fs::rename(impostor, path_);
      return real_->run_elevated_file(file, program, args, limit);
    }

   private:
    fs::path path_, dir_;
    std::unique_ptr<platform::Elevation> real_ = platform::make_linux_elevation(platform::ElevationMode::kDirect);
  } racing(tool_, dir_.path());
  EXPECT_TRUE(run_legacy_cleanup(paths_, racing));
}

// The build's one tenant setting is what every name ends in: the legacy service the cleanup tool
// removes (the tool is built with the same setting; the end-to-end test below runs it), the
// background service's pipe and service, and the identifier the data folders are named after.
TEST(TenantNames, EveryNameEndsInTheBuildsOneSetting) {
  const std::string tenant = CORVANE_TENANT_SETTING;
  EXPECT_EQ(base::tenant_id(), tenant);
  EXPECT_EQ(legacy_service_name(), "CorvaneTun-" + tenant);
  EXPECT_EQ(service_ipc::service_pipe(), "\\\\.\\pipe\\pelk-service-" + tenant);
  EXPECT_EQ(service_ipc::service_name(), "pelk_service_" + tenant);
  EXPECT_EQ(platform::app_identifier(), "com.corvane.app." + tenant);
}

TEST_F(LegacyCleanupTest, ScDecidesWhetherTheToolRuns) {
  platform::FakeSystemPrograms programs;
  programs.results["sc.exe"] = platform::ProgramResult{1060u, false, {}, {}, false};
  ASSERT_TRUE(remove_legacy_service(paths_, programs, elevation_));
  EXPECT_TRUE(elevation_.runs.empty());
  ASSERT_EQ(programs.calls.size(), 1u);
  EXPECT_EQ(programs.calls[0].args, (std::vector<std::string>{"query", legacy_service_name()}));

  programs.results["sc.exe"] = platform::ProgramResult{0u, false, {}, {}, false};
  elevation_.exit_code = 1;
  EXPECT_EQ(remove_legacy_service(paths_, programs, elevation_).error().text, kLegacyCleanupFailed);
  EXPECT_EQ(elevation_.runs.size(), 1u);

  programs.start_failures["sc.exe"] = true;
  EXPECT_EQ(remove_legacy_service(paths_, programs, elevation_).error().text, kLegacyCleanupFailed);
  EXPECT_NE(connection_log().lines().back().find("cannot start sc.exe: No such file or directory"), std::string::npos);
  EXPECT_EQ(elevation_.runs.size(), 1u);
}

// The whole road with the real programs: sc.exe finds the legacy service, the tool stops nothing
// (it is stopped already) and deletes it, and the next registration finds nothing to clean.
TEST_F(LegacyCleanupTest, TheLegacyServiceIsRemovedEndToEnd) {
  auto services = table();
  ASSERT_TRUE(services->create_service(legacy_service_name(), {"C:\\old\\corvane-tun.exe", "LocalSystem", "TUN"}));
  ASSERT_TRUE(services->create_service("pelk_service_7d41c2e9a05b8f3316ae", {"/opt/pelk-service", "LocalSystem", "P"}));
  auto programs = platform::make_system_programs(platform::default_system_programs_dir().value());
  auto elevation = platform::make_linux_elevation(platform::ElevationMode::kDirect);

  ASSERT_TRUE(legacy_service_present(*programs).value());
  auto done = remove_legacy_service(paths_, *programs, *elevation);
  ASSERT_TRUE(done) << done.error().text;
  EXPECT_EQ(services->query_status(legacy_service_name()).error().code, platform::win::kServiceDoesNotExist);
  EXPECT_TRUE(services->query_status("pelk_service_7d41c2e9a05b8f3316ae"));
  EXPECT_FALSE(legacy_service_present(*programs).value());

  // A legacy service caught while it starts refuses the stop: the tool fails and the client says so.
  ASSERT_TRUE(services->create_service(legacy_service_name(), {"C:\\old\\corvane-tun.exe", "LocalSystem", "TUN"}));
  ASSERT_TRUE(services->set_status(legacy_service_name(), {platform::ServiceState::kStartPending, 5, 0}));
  EXPECT_EQ(remove_legacy_service(paths_, *programs, *elevation).error().text, kLegacyCleanupFailed);
  EXPECT_TRUE(services->query_status(legacy_service_name()));
}

}  // namespace
}  // namespace engine
