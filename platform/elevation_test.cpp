/*
 * Checks that an elevated start gives back the program's exit code, stops at its time limit and
 * runs only the file the caller opened. The platform block supplies the elevation to test and
 * small programs that exit with a chosen code or sleep, so the first two tests are shared. The
 * opened-file tests differ by system: Linux runs the opened file even after its path was taken
 * over, while Windows refuses to start. The remaining Linux tests cover the declined mode, how it
 * is read from the environment, and the fake.
 */
#include "platform/elevation.h"

#include <fcntl.h>

#include <fstream>

#include <gtest/gtest.h>

#include "base/process.h"
#include "platform/fakes/elevation_fake.h"
#ifdef _WIN32
#include <io.h>
#include <process.h>

#include "platform/fakes/test_helper_windows.h"
#else
#include <unistd.h>

#include "platform/fakes/temp_dir.h"
#endif

namespace platform {
namespace {

using namespace std::chrono_literals;

// This system's elevation, the answer is_elevated must give, and programs for it to start.
#ifdef _WIN32
std::unique_ptr<Elevation> make_elevation() { return make_windows_elevation(); }

// Membership of the administrators' group counts only in an elevated token (a filtered one
// holds it for denying only).
bool expected_elevated() {
  BYTE sid[SECURITY_MAX_SID_SIZE];
  DWORD size = sizeof sid;
  BOOL member = FALSE;
  // The null token stands for the caller's own. If either call fails the answer is false, the same
  // as for no membership.
  return ::CreateWellKnownSid(WinBuiltinAdministratorsSid, nullptr, sid, &size) &&
         ::CheckTokenMembership(nullptr, sid, &member) && member;
}

std::pair<std::string, std::vector<std::string>> exiting_with(int code) {
  return {test_helper_path().string(), {"exit", std::to_string(code)}};
}
std::pair<std::string, std::vector<std::string>> sleeping() { return {test_helper_path().string(), {"sleep", "100000"}}; }
constexpr const char* kAbsentTool = "C:\\nonexistent\\stale-service-sweep.exe";
#else
std::unique_ptr<Elevation> make_elevation() { return make_linux_elevation(ElevationMode::kDirect); }
bool expected_elevated() { return ::geteuid() == 0; }
std::pair<std::string, std::vector<std::string>> exiting_with(int code) {
  return {"/bin/sh", {"-c", "exit " + std::to_string(code)}};
}
std::pair<std::string, std::vector<std::string>> sleeping() { return {"/bin/sleep", {"100"}}; }
constexpr const char* kAbsentTool = "/nonexistent/stale-service-sweep.exe";
#endif

TEST(ElevationTest, DirectStartReportsTheExitCode) {
  base::ignore_sigpipe();
  auto elevation = make_elevation();
  EXPECT_EQ(elevation->is_elevated().value(), expected_elevated());
  // A program that ends with 3 was still started and waited for, so the result holds a value; an
  // error is kept for starts that fail.
  for (int code : {3, 0}) {
    auto [program, args] = exiting_with(code);
    EXPECT_EQ(elevation->run_elevated(program, args).value(), static_cast<std::uint32_t>(code));
  }
  EXPECT_FALSE(elevation->run_elevated(kAbsentTool, {"--cleanup"}));
  // A bare name must fail: the program has to be given by its absolute path, and no search may
  // find one for it.
  EXPECT_FALSE(elevation->run_elevated("sh", {}));
}

TEST(ElevationTest, WaitIsBoundedByTheTimeLimit) {
  base::ignore_sigpipe();
  auto elevation = make_elevation();
  auto start = std::chrono::steady_clock::now();
  auto [program, args] = sleeping();
  // The program would sleep for 100 s, so only the limit can end this call early.
  auto r = elevation->run_elevated(program, args, 300ms);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().code, win::kTimeout);
  // Far short of the program's 100 s, far past the limit on a loaded machine.
  EXPECT_LT(std::chrono::steady_clock::now() - start, 60s);
}

#ifdef _WIN32
// Windows starts programs by path: the opened file runs only while its path still names it.
TEST(ElevationTest, AnOpenedFileRunsOnlyWhileItsPathStillNamesIt) {
  // The process id in the name keeps test runs at the same time out of each other's directory.
  auto dir = std::filesystem::temp_directory_path() / ("elevation-" + std::to_string(::_getpid()));
  std::filesystem::create_directories(dir);
  auto program = dir / "tool.exe";
  std::filesystem::copy_file(test_helper_path(), program, std::filesystem::copy_options::overwrite_existing);
  // Sharing for delete is what allows the rename below while this handle is open; without it
  // Windows would refuse to move the file.
  base::UniqueFd opened = base::win::fd_owning(
      base::win::UniqueHandle(::CreateFileW(program.c_str(), GENERIC_READ,
                                            FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
                                            OPEN_EXISTING, 0, nullptr)),
      _O_RDONLY);
  ASSERT_TRUE(opened);
  auto elevation = make_elevation();
  EXPECT_EQ(elevation->run_elevated_file(opened, program.string(), {"exit", "7"}).value(), 7u);
  EXPECT_EQ(elevation->run_elevated_file(base::UniqueFd(), program.string(), {}).error().code, win::kInvalidHandle);

  std::filesystem::rename(program, dir / "aside.exe");
  // The new file has the same bytes as the opened one, which now lies at aside.exe. Only the
  // identity of the file can tell them apart, so a comparison of contents would not be enough to
  // pass.
  std::filesystem::copy_file(test_helper_path(), program);
  auto r = elevation->run_elevated_file(opened, program.string(), {"exit", "9"});
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().code, static_cast<std::uint32_t>(ERROR_FILE_INVALID)) << r.error().text();
  // Closed before the cleanup, because a deleted file can stay in its directory until its last
  // handle closes, and the directory could then not be removed.
  opened.reset();
  std::filesystem::remove_all(dir);
}
#else
// What runs is the file opened before the start, even when another file has taken its path.
TEST(ElevationTest, AnOpenedFileRunsNotWhatIsAtItsPathNow) {
  base::ignore_sigpipe();
  TempDir dir;
  auto program = dir / "tool.exe";
  // Each script is written beside the target and renamed over it, which puts a new file at the
  // path. Writing in place would change the opened file too, and the test could no longer tell 7
  // from 9.
  auto write_script = [&](const std::string& body) {
    auto staged = dir / "staged";
    // The stream is a temporary and closes at the end of this statement, so the script is complete
    // before it is renamed.
    std::ofstream(staged) << "#!/bin/sh\n" << body << "\n";
    std::filesystem::permissions(staged, std::filesystem::perms::owner_all);
    std::filesystem::rename(staged, program);
  };
  write_script("exit 7");
  base::UniqueFd opened(::open(program.c_str(), O_RDONLY | O_CLOEXEC));
  ASSERT_TRUE(opened);
  write_script("exit 9");
  auto elevation = make_linux_elevation(ElevationMode::kDirect);
  // 7 comes from the file that was opened; 9 would mean that the path was followed again.
  EXPECT_EQ(elevation->run_elevated_file(opened, program.string(), {}).value(), 7u);
  EXPECT_EQ(elevation->run_elevated_file(base::UniqueFd(), program.string(), {}).error().code, win::kInvalidHandle);
  // A valid descriptor is needed here, since an empty one is turned away before the mode is looked
  // at.
  EXPECT_EQ(make_linux_elevation(ElevationMode::kDeclined)->run_elevated_file(opened, program.string(), {}).error().code,
            win::kCancelled);
}

TEST(ElevationTest, DeclinedPromptFailsWithTheCancelledError) {
  auto elevation = make_linux_elevation(ElevationMode::kDeclined);
  // This program would give 0 if it ran, so an error shows that the mode was obeyed.
  auto r = elevation->run_elevated("/bin/true", {});
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().code, win::kCancelled);
  EXPECT_EQ(r.error().text(), "The operation was canceled by the user. (os error 1223)");
}

TEST(ElevationTest, ModeComesFromTheEnvironment) {
  ::setenv(kEnvElevation, "declined", 1);
  EXPECT_EQ(elevation_mode_from_env(), ElevationMode::kDeclined);
  ::setenv(kEnvElevation, "other", 1);
  EXPECT_EQ(elevation_mode_from_env(), ElevationMode::kDirect);
  ::unsetenv(kEnvElevation);
  // The variable is removed by now, which tests the default and also leaves no setting behind for
  // later tests in this process.
  EXPECT_EQ(elevation_mode_from_env(), ElevationMode::kDirect);

  FakeElevation fake;
  fake.declined = true;
  EXPECT_EQ(fake.run_elevated("/x", {"--cleanup"}, 1s).error().code, win::kCancelled);
  // The fake records a start even when it declines it, so a test can check what was asked for.
  ASSERT_EQ(fake.runs.size(), 1u);
  EXPECT_EQ(fake.runs[0].args, std::vector<std::string>{"--cleanup"});
}

#endif

}  // namespace
}  // namespace platform
