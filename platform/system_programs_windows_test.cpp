#include "platform/system_programs.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "base/win32.h"
#include "platform/fakes/test_helper_windows.h"

namespace platform {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using ::testing::HasSubstr;

fs::path system_dir() {
  wchar_t buffer[MAX_PATH];
  return fs::path(std::wstring(buffer, ::GetSystemDirectoryW(buffer, MAX_PATH)));
}

TEST(WindowsSystemPrograms, EveryTableEntryIsWhereWindowsKeepsIt) {
  auto programs = make_windows_system_programs();
  for (const auto& p : system_program_table()) {
    auto path = programs->locate(p.windows_name);
    ASSERT_TRUE(path) << p.windows_name << ": " << path.error().text;
    EXPECT_TRUE(path->is_absolute());
    EXPECT_EQ(path->filename(), p.windows_name);
  }
  std::error_code ec;
  EXPECT_TRUE(fs::equivalent(programs->locate("sc.exe").value(), system_dir() / "sc.exe", ec));
  EXPECT_TRUE(fs::equivalent(programs->locate("powershell.exe").value(),
                             system_dir() / "WindowsPowerShell" / "v1.0" / "powershell.exe", ec));
  EXPECT_THAT(programs->locate("calc.exe").error().text, HasSubstr("unknown system program"));
}

TEST(WindowsSystemPrograms, TheSearchPathAndTheWorkingFolderAreNeverConsulted) {
  auto dir = fs::temp_directory_path() / ("system-programs-" + std::to_string(::GetCurrentProcessId()));
  fs::create_directories(dir);
  fs::copy_file(test_helper_path(), dir / "sc.exe", fs::copy_options::overwrite_existing);
  const auto saved_dir = fs::current_path();
  wchar_t saved_path[32768];
  const DWORD had_path = ::GetEnvironmentVariableW(L"PATH", saved_path, 32768);
  ::SetEnvironmentVariableW(L"PATH", dir.c_str());
  fs::current_path(dir);
  auto located = make_windows_system_programs()->locate("sc.exe");
  fs::current_path(saved_dir);
  ::SetEnvironmentVariableW(L"PATH", had_path ? saved_path : nullptr);
  ASSERT_TRUE(located) << located.error().text;
  EXPECT_NE(located->parent_path(), dir);
  fs::remove_all(dir);
}

TEST(WindowsSystemPrograms, ExitCodesArriveWholeAndTheLimitHolds) {
  auto programs = make_windows_system_programs();
  ProgramRun run;
  run.args = {"/C", "exit 1603"};
  auto r = programs->run("cmd.exe", run);
  ASSERT_TRUE(r) << r.error().text;
  EXPECT_EQ(r->exit_code, 1603u);

  run.args = {"/C", "echo partial& ping -n 100 127.0.0.1 >NUL"};
  run.time_limit = 3s;
  const auto start = std::chrono::steady_clock::now();
  r = programs->run("cmd.exe", run);
  ASSERT_TRUE(r) << r.error().text;
  EXPECT_TRUE(r->timed_out);
  EXPECT_FALSE(r->exit_code);
  EXPECT_EQ(r->out, "partial\r\n");
  EXPECT_LT(std::chrono::steady_clock::now() - start, 60s);
}

}  // namespace
}  // namespace platform
