#include "platform/elevation.h"

#include <fcntl.h>
#include <unistd.h>

#include <fstream>

#include <gtest/gtest.h>

#include "base/process.h"
#include "platform/fakes/elevation_fake.h"
#include "platform/fakes/temp_dir.h"

namespace platform {
namespace {

using namespace std::chrono_literals;

TEST(ElevationTest, DirectStartReportsTheExitCode) {
  base::ignore_sigpipe();
  auto elevation = make_linux_elevation(ElevationMode::kDirect);
  EXPECT_EQ(elevation->is_elevated().value(), ::geteuid() == 0);
  EXPECT_EQ(elevation->run_elevated("/bin/sh", {"-c", "exit 3"}).value(), 3u);
  EXPECT_EQ(elevation->run_elevated("/bin/sh", {"-c", "exit 0"}).value(), 0u);
  EXPECT_FALSE(elevation->run_elevated("/nonexistent/stale-service-sweep.exe", {"--cleanup"}));
  EXPECT_FALSE(elevation->run_elevated("sh", {}));
}

// What runs is the file opened before the start, even when another file has taken its path.
TEST(ElevationTest, AnOpenedFileRunsNotWhatIsAtItsPathNow) {
  base::ignore_sigpipe();
  TempDir dir;
  auto program = dir / "tool.exe";
  auto write_script = [&](const std::string& body) {
    auto staged = dir / "staged";
    std::ofstream(staged) << "#!/bin/sh\n" << body << "\n";
    std::filesystem::permissions(staged, std::filesystem::perms::owner_all);
    std::filesystem::rename(staged, program);
  };
  write_script("exit 7");
  base::UniqueFd opened(::open(program.c_str(), O_RDONLY | O_CLOEXEC));
  ASSERT_TRUE(opened);
  write_script("exit 9");
  auto elevation = make_linux_elevation(ElevationMode::kDirect);
  EXPECT_EQ(elevation->run_elevated_file(opened, program.string(), {}).value(), 7u);
  EXPECT_EQ(elevation->run_elevated_file(base::UniqueFd(), program.string(), {}).error().code, win::kInvalidHandle);
  EXPECT_EQ(make_linux_elevation(ElevationMode::kDeclined)->run_elevated_file(opened, program.string(), {}).error().code,
            win::kCancelled);
}

TEST(ElevationTest, DeclinedPromptFailsWithTheCancelledError) {
  auto elevation = make_linux_elevation(ElevationMode::kDeclined);
  auto r = elevation->run_elevated("/bin/true", {});
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().code, win::kCancelled);
  EXPECT_EQ(r.error().text(), "The operation was canceled by the user. (os error 1223)");
}

TEST(ElevationTest, WaitIsBoundedByTheTimeLimit) {
  base::ignore_sigpipe();
  auto elevation = make_linux_elevation(ElevationMode::kDirect);
  auto start = std::chrono::steady_clock::now();
  auto r = elevation->run_elevated("/bin/sleep", {"100"}, 300ms);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().code, win::kTimeout);
  // Far short of the program's 100 s, far past the limit on a loaded machine.
  EXPECT_LT(std::chrono::steady_clock::now() - start, 60s);
}

TEST(ElevationTest, ModeComesFromTheEnvironment) {
  ::setenv(kEnvElevation, "declined", 1);
  EXPECT_EQ(elevation_mode_from_env(), ElevationMode::kDeclined);
  ::setenv(kEnvElevation, "other", 1);
  EXPECT_EQ(elevation_mode_from_env(), ElevationMode::kDirect);
  ::unsetenv(kEnvElevation);
  EXPECT_EQ(elevation_mode_from_env(), ElevationMode::kDirect);

  FakeElevation fake;
  fake.declined = true;
  EXPECT_EQ(fake.run_elevated("/x", {"--cleanup"}, 1s).error().code, win::kCancelled);
  ASSERT_EQ(fake.runs.size(), 1u);
  EXPECT_EQ(fake.runs[0].args, std::vector<std::string>{"--cleanup"});
}

}  // namespace
}  // namespace platform
