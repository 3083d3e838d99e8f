#include "app/single_instance.h"

#include <sys/stat.h>

#include <atomic>
#include <chrono>
#include <fstream>
#include <thread>

#include <gtest/gtest.h>

#include "app/app.h"
#include "app/test_fakes.h"
#include "platform/shell/headless_shell.h"

namespace app {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// Both instances are here and answer; the build's limit is made for a user's busy desktop, and a
// loaded test machine must never make a hand-over look unanswered.
constexpr auto kLocalHandover = 60s;

TEST(SingleInstance, SecondHandsOverToTheFirstWhichComesForward) {
  testing::TempDir dir;
  std::atomic<int> shown{0};
  auto first = claim_single_instance(dir.path(), "corvane-test", [&] { ++shown; }, kLocalHandover);
  ASSERT_TRUE(first) << first.error().text;
  ASSERT_TRUE(std::holds_alternative<std::unique_ptr<InstanceListener>>(*first));

  for (int i = 1; i <= 2; ++i) {
    auto second = claim_single_instance(dir.path(), "corvane-test", [] { FAIL() << "second became first"; },
                                        kLocalHandover);
    ASSERT_TRUE(second) << second.error().text;
    EXPECT_TRUE(std::holds_alternative<HandedOver>(*second));
    EXPECT_EQ(shown.load(), i);
  }
  auto socket = std::get<std::unique_ptr<InstanceListener>>(*first)->socket_path();
  struct stat st {};
  ASSERT_EQ(::stat(socket.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
}

TEST(SingleInstance, AfterTheFirstEndsTheNextStartBecomesFirstDespiteALeftoverSocket) {
  testing::TempDir dir;
  {
    auto first = claim_single_instance(dir.path(), "corvane-test", [] {});
    ASSERT_TRUE(first);
  }
  std::ofstream(dir.path() / "corvane-test.sock") << "stale";
  auto next = claim_single_instance(dir.path(), "corvane-test", [] {});
  ASSERT_TRUE(next) << next.error().text;
  EXPECT_TRUE(std::holds_alternative<std::unique_ptr<InstanceListener>>(*next));
}

TEST(SingleInstance, RefusesADirectoryOthersCanWrite) {
  testing::TempDir dir;
  fs::permissions(dir.path(), fs::perms::owner_all | fs::perms::group_write | fs::perms::group_read |
                                  fs::perms::group_exec);
  auto claim = claim_single_instance(dir.path(), "corvane-test", [] {});
  ASSERT_FALSE(claim);
  EXPECT_NE(claim.error().text.find("is not private to this user"), std::string::npos);
}

TEST(SingleInstance, ASecondApplicationHandsOverAndTheFirstShowsItsWindow) {
  testing::TempDir tmp;
  fs::create_directory(tmp.path() / "run");
  testing::FakeServices fakes(tmp.path());
  engine::ConnectionLog log;
  platform::shell::HeadlessShell first_shell, second_shell;

  AppOptions first_options;
  first_options.log = &log;
  first_options.handover_limit = kLocalHandover;
  auto first = Application::build(first_shell, fakes.services(), std::move(first_options));
  ASSERT_TRUE(first && first->app);
  EXPECT_FALSE(first_shell.window("main")->visible);

  AppOptions second_options;
  second_options.log = &log;
  second_options.handover_limit = kLocalHandover;
  auto second = Application::build(second_shell, fakes.services(), std::move(second_options));
  ASSERT_TRUE(second) << second.error().text;
  EXPECT_TRUE(second->handed_over);
  EXPECT_EQ(second->app, nullptr);
  auto main = first_shell.window("main");
  EXPECT_TRUE(main->visible);
  EXPECT_TRUE(main->focused);
}

}  // namespace
}  // namespace app
