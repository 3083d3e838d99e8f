/*
 * Runs the same expectations against two service managers, the fake and the one of the system the
 * test is built for, so that code tested with the fake can count on the same answers and error
 * codes. The test parameter picks the manager in SetUp, and each test works on a service name of
 * its own, which TearDown deletes. One test follows a service from registration to removal, the
 * other the states reported for it.
 */
#include <random>
#include <string>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "platform/fakes/service_manager_fake.h"
#include "platform/service_manager.h"
#ifndef _WIN32
#include "platform/fakes/temp_dir.h"
#endif

namespace platform {
namespace {

using ::testing::Contains;
using ::testing::Not;

// What every service manager does, run against the fake and the manager of this system: the file
// table on Linux, the service control manager on Windows (where the test makes and removes a
// service of its own, which needs an administrator).
class ServiceManagerContract : public ::testing::TestWithParam<std::string> {
 protected:
  void SetUp() override {
    if (GetParam() == "Fake") {
      manager_ = std::make_unique<FakeServiceManager>();
    } else {
#ifdef _WIN32
      manager_ = make_windows_service_manager();
#else
      manager_ = make_file_service_manager(dir_ / "services.json");
#endif
    }
  }
  // Runs after a failed ASSERT or a skip as well, so a registered service does not stay on the
  // machine. The result is dropped because the service is often gone by now or was never made.
  void TearDown() override { (void)manager_->delete_service(name_); }

  bool system() const { return GetParam() != "Fake"; }

#ifndef _WIN32
  TempDir dir_;
#endif
  // Random, as the Windows table is shared by the whole machine and another run may be using it.
  const std::string name_ = "corvane_contract_" + std::to_string(std::random_device{}());
  std::unique_ptr<ServiceManager> manager_;
};

TEST_P(ServiceManagerContract, RegisterQueryListAndRemove) {
  auto missing = manager_->query_status(name_);
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().code, win::kServiceDoesNotExist);
  // The Windows wording is expected on Linux too.
  EXPECT_EQ(missing.error().text(), "The specified service does not exist as an installed service. (os error 1060)");

  ServiceConfig config{"C:\\Program Files\\Pelk\\pelk-service.exe", "LocalSystem", "Pelk"};
  auto created = manager_->create_service(name_, config);
#ifdef _WIN32
  // Only a denied access to the real manager skips the test; another error falls through to the
  // assertion below.
  if (system() && !created && created.error().code == win::kAccessDenied)
    GTEST_SKIP() << "creating a service needs an administrator";
#endif
  ASSERT_TRUE(created) << created.error().text();
  // Registering again fails even with an identical configuration.
  EXPECT_EQ(manager_->create_service(name_, config).error().code, win::kServiceExists);
  auto status = manager_->query_status(name_);
  ASSERT_TRUE(status) << status.error().text();
  EXPECT_EQ(status->state, ServiceState::kStopped);
  EXPECT_EQ(status->process_id, 0u);
  EXPECT_EQ(manager_->query_config(name_).value(), config);
  EXPECT_THAT(manager_->list().value(), Contains(name_));

  ASSERT_TRUE(manager_->delete_service(name_));
  EXPECT_EQ(manager_->delete_service(name_).error().code, win::kServiceDoesNotExist);
  EXPECT_EQ(manager_->query_config(name_).error().code, win::kServiceDoesNotExist);
  EXPECT_THAT(manager_->list().value(), Not(Contains(name_)));
}

// What the service host reports about itself is what the manager answers.
TEST_P(ServiceManagerContract, TheHostsReportIsQueried) {
#ifdef _WIN32
  if (system()) GTEST_SKIP() << "only the service's own process reports its state (WindowsServiceTest)";
#endif
  // The file table stores the process id as it is given, so no process 4242 has to exist.
  ServiceStatus running{ServiceState::kRunning, 4242, 0};
  // A report does not register the service it names.
  EXPECT_EQ(manager_->set_status(name_, running).error().code, win::kServiceDoesNotExist);
  ASSERT_TRUE(manager_->create_service(name_, {"/opt/pelk-service.exe", "LocalSystem", "Pelk"}));
  ASSERT_TRUE(manager_->set_status(name_, running));
  EXPECT_EQ(manager_->query_status(name_).value(), running);
  // A report replaces the whole status: the process id returns to 0 because this one says so.
  ServiceStatus failed{ServiceState::kStopped, 0, 1};
  ASSERT_TRUE(manager_->set_status(name_, failed));
  EXPECT_EQ(manager_->query_status(name_).value(), failed);
  ASSERT_TRUE(manager_->delete_service(name_));
  EXPECT_EQ(manager_->set_status(name_, running).error().code, win::kServiceDoesNotExist);
}

#ifdef _WIN32
INSTANTIATE_TEST_SUITE_P(WindowsAndFake, ServiceManagerContract, ::testing::Values("Windows", "Fake"),
                         [](const auto& param_info) { return param_info.param; });
#else
// The names serve both as the parameter that SetUp compares with "Fake" and as the suffix of the
// test names.
INSTANTIATE_TEST_SUITE_P(FileAndFake, ServiceManagerContract, ::testing::Values("File", "Fake"),
                         [](const auto& param_info) { return param_info.param; });
#endif

}  // namespace
}  // namespace platform
