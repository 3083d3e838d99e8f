#include "platform/service_manager.h"

#include <cstdlib>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "base/process.h"
#include "platform/constants.h"
#include "platform/fakes/service_manager_fake.h"
#include "platform/fakes/temp_dir.h"
#include "platform/system_programs.h"

namespace platform {
namespace {

using ::testing::HasSubstr;
constexpr const char* kService = "pelk_service_7d41c2e9a05b8f3316ae";

TEST(FileServiceManagerTest, NamesIgnoreCaseAndSurviveAcrossInstances) {
  TempDir dir;
  auto file = dir / "services.json";
  ASSERT_TRUE(make_file_service_manager(file)->create_service("CorvaneTun-X", {"/x", "LocalSystem", ""}));
  // The first manager was a temporary and is already gone, so these answers test what reached the
  // file.
  auto again = make_file_service_manager(file);
  EXPECT_EQ(again->query_config("corvanetun-x").value().account, "LocalSystem");
  EXPECT_EQ(again->create_service("CORVANETUN-X", {}).error().code, win::kServiceExists);
  EXPECT_EQ(again->create_service("a/b", {}).error().code, win::kInvalidParameter);
}

TEST(ScStandInTest, QueryExitsZeroForARegisteredServiceAnd1060Otherwise) {
  // Without this, writing to a pipe whose reader has exited would end the test process.
  base::ignore_sigpipe();
  TempDir dir;
  auto manager = make_file_service_manager(dir / "services.json");
  ASSERT_TRUE(manager->create_service(kService, {"/opt/s", "LocalSystem", ""}));
  ASSERT_TRUE(manager->set_status(kService, {ServiceState::kRunning, 77, 0}));

  ::setenv(kEnvPlatformDir, dir.path().c_str(), 1);
  auto programs = make_system_programs(default_system_programs_dir().value());
  ProgramRun run;
  run.args = {"query", kService};
  auto present = programs->run("sc.exe", run);
  run.args = {"query", "CorvaneTun-7d41c2e9a05b8f3316ae"};
  auto absent = programs->run("sc.exe", run);
  ::unsetenv(kEnvPlatformDir);

  ASSERT_TRUE(present) << present.error().text;
  EXPECT_EQ(present->exit_code, 0u);
  EXPECT_THAT(present->out, HasSubstr(std::string("SERVICE_NAME: ") + kService + "\n"));
  EXPECT_THAT(present->out, HasSubstr("        STATE              : 4  RUNNING\n"));
  // An unknown service is still a completed run: the failure shows in exit_code, not in the
  // result.
  ASSERT_TRUE(absent);
  EXPECT_EQ(absent->exit_code, 1060u);
  EXPECT_EQ(absent->out,
            "[SC] EnumQueryServicesStatus:OpenService FAILED 1060:\n\n"
            "The specified service does not exist as an installed service.\n\n");
}

}  // namespace
}  // namespace platform
