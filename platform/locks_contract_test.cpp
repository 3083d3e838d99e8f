#include <random>
#include <string>

#include <gtest/gtest.h>

#include "platform/fakes/locks_fake.h"
#include "platform/fakes/temp_dir.h"
#include "platform/locks.h"
#ifndef _WIN32
#include "platform/fakes/paths_fake.h"
#endif

namespace platform {
namespace {

// The same behaviour is asked of the fake and of the locks of this system (Linux or Windows).
class LocksContract : public ::testing::TestWithParam<std::string> {
 protected:
  void SetUp() override {
    if (GetParam() == "Fake") {
      locks_ = std::make_unique<FakeLocks>();
    } else {
#ifdef _WIN32
      locks_ = make_windows_locks();
#else
      paths_ = std::make_unique<FakePaths>(dir_.path());
      locks_ = make_linux_locks(*paths_);
#endif
    }
  }
  TempDir dir_;
#ifndef _WIN32
  std::unique_ptr<FakePaths> paths_;
#endif
  std::unique_ptr<Locks> locks_;
};

TEST_P(LocksContract, SecondHandleInTheSameProcessIsRefusedUntilTheFirstIsDropped) {
  auto path = dir_ / "corvane-network-owner.lock";
  auto first = locks_->try_lock_exclusive(path);
  ASSERT_TRUE(first);
  auto second = locks_->try_lock_exclusive(path);
  ASSERT_FALSE(second);
  EXPECT_EQ(second.error().kind, LockFailure::Kind::kBusy);
  first->reset();
  EXPECT_TRUE(locks_->try_lock_exclusive(path));
}

TEST_P(LocksContract, NamedMutexExistsWhileAHandleLives) {
  // A name of this test's own: the system's objects are shared with every program running.
  const std::string name = "Global\\Corvane-TUN-owner-" + std::to_string(std::random_device{}());
  auto missing = locks_->open_named_mutex(name);
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().code, win::kFileNotFound);
  auto owner = locks_->create_named_mutex(name);
  ASSERT_TRUE(owner);
  EXPECT_TRUE(locks_->open_named_mutex(name));
  owner->reset();
  auto gone = locks_->open_named_mutex(name);
  ASSERT_FALSE(gone);
  EXPECT_EQ(gone.error().code, win::kFileNotFound);
}

#ifdef _WIN32
INSTANTIATE_TEST_SUITE_P(WindowsAndFake, LocksContract, ::testing::Values("Windows", "Fake"),
                         [](const auto& param_info) { return param_info.param; });
#else
INSTANTIATE_TEST_SUITE_P(LinuxAndFake, LocksContract, ::testing::Values("Linux", "Fake"),
                         [](const auto& param_info) { return param_info.param; });
#endif

}  // namespace
}  // namespace platform
