#include "platform/installer_launch.h"

#include <chrono>
#include <fstream>
#include <sstream>
#include <thread>

#include <gtest/gtest.h>

#include "base/process.h"
#include "base/win32.h"
#include "platform/fakes/test_helper_windows.h"

namespace platform {
namespace {

using namespace std::chrono_literals;

base::ProcessResult run_helper(std::vector<std::string> args) {
  base::ProcessOptions o;
  o.executable = test_helper_path().string();
  o.args = std::move(args);
  o.time_limit = 60s;
  auto r = base::run_process(o);
  EXPECT_TRUE(r) << (r ? "" : r.error().text);
  return r.value_or(base::ProcessResult{});
}

TEST(WindowsInstallerLaunch, StartsTheProgramWithTheParameterTextAndDoesNotWait) {
  auto dir = std::filesystem::temp_directory_path() / ("installer-" + std::to_string(::GetCurrentProcessId()));
  std::filesystem::create_directories(dir);
  const auto record = dir / "args.txt";
  auto launch = make_windows_installer_launch();
  ASSERT_TRUE(launch->start(test_helper_path(), "write-args \"" + record.string() + "\" \"a b\" /quiet c"));
  const auto deadline = std::chrono::steady_clock::now() + 60s;
  while (!std::filesystem::exists(record) && std::chrono::steady_clock::now() < deadline)
    std::this_thread::sleep_for(10ms);
  std::ifstream in(record, std::ios::binary);
  std::stringstream text;
  text << in.rdbuf();
  EXPECT_EQ(text.str(), "a b\n/quiet\nc\n");
  in.close();

  auto missing = launch->start(dir / "absent.exe", "");
  EXPECT_FALSE(missing);
  EXPECT_FALSE(launch->start("relative.exe", ""));
  std::filesystem::remove_all(dir);
}

TEST(WindowsInstallerLaunch, OwnArgumentsAreTheCommandLineWithoutTheProgram) {
  auto r = run_helper({"own-args", "--updated", "two words", "tail\\", ""});
  EXPECT_EQ(r.out, "own-args\n--updated\ntwo words\ntail\\\n\n");
}

TEST(WindowsInstallerLaunch, EndingTheProcessRunsNoExitHandler) {
  auto r = run_helper({"end", "42"});
  EXPECT_EQ(r.status.code, 42);
  EXPECT_EQ(r.out, "");
}

TEST(WindowsInstallerLaunch, SystemRootIsTheEnvironmentSettingElseTheSystemsWindowsFolder) {
  const char* set = std::getenv("SYSTEMROOT");
  ASSERT_NE(set, nullptr) << "Windows always sets SYSTEMROOT";
  const std::string setting = set;
  const auto launch = make_windows_installer_launch();
  EXPECT_EQ(launch->system_root(), std::optional<std::string>(setting));

  // Without the setting the folder comes from the system, and msiexec.exe is there.
  ASSERT_TRUE(::SetEnvironmentVariableW(L"SYSTEMROOT", nullptr));
  const auto root = launch->system_root();
  ASSERT_TRUE(::SetEnvironmentVariableW(L"SYSTEMROOT", base::win::wide(setting).c_str()));
  ASSERT_TRUE(root);
  wchar_t folder[MAX_PATH];
  const UINT length = ::GetSystemWindowsDirectoryW(folder, MAX_PATH);
  ASSERT_GT(length, 0u);
  EXPECT_EQ(*root, base::win::narrow(std::wstring(folder, length)));
  EXPECT_TRUE(std::filesystem::is_regular_file(std::filesystem::path(base::win::wide(*root + "\\System32\\msiexec.exe"))));
}

}  // namespace
}  // namespace platform
