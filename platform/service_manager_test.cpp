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

class ServiceManagerContract : public ::testing::TestWithParam<bool> {
 protected:
  void SetUp() override {
    if (GetParam()) manager_ = make_file_service_manager(dir_ / "services.json");
    else manager_ = std::make_unique<FakeServiceManager>();
  }
  TempDir dir_;
  std::unique_ptr<ServiceManager> manager_;
};

TEST_P(ServiceManagerContract, RegisterReportQueryAndRemove) {
  auto missing = manager_->query_status(kService);
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().code, win::kServiceDoesNotExist);
  EXPECT_EQ(missing.error().text(), "The specified service does not exist as an installed service. (os error 1060)");

  ServiceConfig config{"/opt/pelk-service.exe", "LocalSystem", "Pelk"};
  ASSERT_TRUE(manager_->create_service(kService, config));
  EXPECT_EQ(manager_->create_service(kService, config).error().code, win::kServiceExists);
  EXPECT_EQ(manager_->query_status(kService).value(), ServiceStatus{});
  EXPECT_EQ(manager_->query_config(kService).value(), config);

  ServiceStatus running{ServiceState::kRunning, 4242, 0};
  ASSERT_TRUE(manager_->set_status(kService, running));
  EXPECT_EQ(manager_->query_status(kService).value(), running);
  EXPECT_EQ(manager_->list().value(), std::vector<std::string>{kService});

  ASSERT_TRUE(manager_->delete_service(kService));
  EXPECT_EQ(manager_->delete_service(kService).error().code, win::kServiceDoesNotExist);
  EXPECT_EQ(manager_->set_status(kService, running).error().code, win::kServiceDoesNotExist);
}

INSTANTIATE_TEST_SUITE_P(FileAndFake, ServiceManagerContract, ::testing::Values(true, false),
                         [](const auto& param_info) { return param_info.param ? "File" : "Fake"; });

TEST(FileServiceManagerTest, NamesIgnoreCaseAndSurviveAcrossInstances) {
  TempDir dir;
  auto file = dir / "services.json";
  ASSERT_TRUE(make_file_service_manager(file)->create_service("CorvaneTun-X", {"/x", "LocalSystem", ""}));
  auto again = make_file_service_manager(file);
  EXPECT_EQ(again->query_config("corvanetun-x").value().account, "LocalSystem");
  EXPECT_EQ(again->create_service("CORVANETUN-X", {}).error().code, win::kServiceExists);
  EXPECT_EQ(again->create_service("a/b", {}).error().code, win::kInvalidParameter);
}

TEST(ScStandInTest, QueryExitsZeroForARegisteredServiceAnd1060Otherwise) {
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
  ASSERT_TRUE(absent);
  EXPECT_EQ(absent->exit_code, 1060u);
  EXPECT_EQ(absent->out,
            "[SC] EnumQueryServicesStatus:OpenService FAILED 1060:\n\n"
            "The specified service does not exist as an installed service.\n\n");
}

}  // namespace
}  // namespace platform
