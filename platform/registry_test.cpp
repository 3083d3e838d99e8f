#include "platform/registry.h"

#include <sys/wait.h>
#include <unistd.h>

#include <csignal>
#include <cstdlib>
#include <fstream>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "storage/atomic_file.h"
#include "base/process.h"
#include "platform/constants.h"
#include "platform/fakes/registry_fake.h"
#include "platform/fakes/temp_dir.h"
#include "platform/system_programs.h"

namespace platform {
namespace {

namespace fs = std::filesystem;
using ::testing::HasSubstr;
constexpr Hive kHKCU = Hive::kCurrentUser;

// The file store and the fake start as a fresh Windows user does: Internet Settings with no proxy.
TEST(FileRegistryTest, FileAndFakeStartWithEmptyInternetSettings) {
  TempDir dir;
  std::unique_ptr<RegistryStore> stores[] = {make_file_registry(dir / "registry"), std::make_unique<FakeRegistry>()};
  for (auto& store : stores) {
    for (const char* name : {"ProxyEnable", "ProxyServer", "ProxyOverride", "AutoConfigURL"}) {
      auto v = store->get_value(kHKCU, kInternetSettingsKey, name);
      ASSERT_TRUE(v) << name;
      EXPECT_FALSE(v->has_value()) << name;
    }
    auto get = store->get_value(Hive::kLocalMachine, kInternetSettingsKey, "x");
    ASSERT_FALSE(get);
    EXPECT_EQ(get.error().code, win::kFileNotFound);
  }
}

// Runs a stand-in with the platform state under `state`.
base::Result<ProgramResult> run_standin(const fs::path& state, std::string_view program, std::vector<std::string> args) {
  ::setenv(kEnvPlatformDir, state.c_str(), 1);
  auto programs = make_system_programs(default_system_programs_dir().value());
  ProgramRun run;
  run.args = std::move(args);
  auto r = programs->run(program, run);
  ::unsetenv(kEnvPlatformDir);
  return r;
}

TEST(FileRegistryTest, AnotherProcessChangingAValueBetweenWriteAndReadBackIsSeen) {
  base::ignore_sigpipe();
  TempDir dir;
  auto store = make_file_registry(dir / "registry");
  const std::string key = std::string("HKCU\\") + kInternetSettingsKey;
  ASSERT_TRUE(store->set_value(kHKCU, kInternetSettingsKey, "ProxyServer", RegValue::sz("http=127.0.0.1:18888")));
  ASSERT_TRUE(store->set_value(kHKCU, kInternetSettingsKey, "ProxyEnable", RegValue::dword(1)));

  auto other = run_standin(dir.path(), "reg.exe",
                           {"add", key, "/v", "ProxyServer", "/t", "REG_SZ", "/d", "other-proxy:8080", "/f"});
  ASSERT_TRUE(other) << other.error().text;
  ASSERT_EQ(other->exit_code, 0u) << other->err;

  auto back = store->get_value(kHKCU, kInternetSettingsKey, "ProxyServer");
  ASSERT_TRUE(back && back->has_value());
  EXPECT_EQ(**back, RegValue::sz("other-proxy:8080"));
  // The other writer kept what it did not touch.
  EXPECT_EQ(store->get_value(kHKCU, kInternetSettingsKey, "ProxyEnable").value(), RegValue::dword(1));
}

TEST(FileRegistryTest, RegExeQueriesInTheWindowsLayout) {
  TempDir dir;
  auto store = make_file_registry(dir / "registry");
  ASSERT_TRUE(store->set_value(kHKCU, kInternetSettingsKey, "ProxyEnable", RegValue::dword(1)));
  auto q = run_standin(dir.path(), "reg.exe", {"query", std::string("HKCU\\") + kInternetSettingsKey, "/v", "ProxyEnable"});
  ASSERT_TRUE(q);
  EXPECT_EQ(q->exit_code, 0u);
  EXPECT_EQ(q->out, std::string("\nHKEY_CURRENT_USER\\") + kInternetSettingsKey + "\n    ProxyEnable    REG_DWORD    0x1\n\n");

  auto guid = run_standin(dir.path(), "reg.exe",
                          {"query", "HKLM\\SOFTWARE\\Microsoft\\Cryptography", "/v", "MachineGuid", "/reg:64"});
  ASSERT_TRUE(guid);
  EXPECT_EQ(guid->exit_code, 0u);
  EXPECT_THAT(guid->out, ::testing::MatchesRegex("\nHKEY_LOCAL_MACHINE\\\\SOFTWARE\\\\Microsoft\\\\Cryptography\n"
                                                 "    MachineGuid    REG_SZ    [0-9a-f-]{36}\n\n"));

  auto missing = run_standin(dir.path(), "reg.exe", {"query", "HKCU\\Software\\Nope", "/v", "X"});
  ASSERT_TRUE(missing);
  EXPECT_EQ(missing->exit_code, 1u);
  EXPECT_THAT(missing->err, HasSubstr("unable to find the specified registry key or value"));

  auto del = run_standin(dir.path(), "reg.exe", {"delete", std::string("HKCU\\") + kInternetSettingsKey, "/v", "ProxyEnable", "/f"});
  ASSERT_TRUE(del);
  EXPECT_EQ(del->exit_code, 0u);
  EXPECT_FALSE(store->get_value(kHKCU, kInternetSettingsKey, "ProxyEnable").value());
}

TEST(FileRegistryTest, NamesIgnoreCaseAndAWriteReplacesTheFileWhole) {
  TempDir dir;
  auto store = make_file_registry(dir / "registry");
  ASSERT_TRUE(store->set_value(kHKCU, kInternetSettingsKey, "ProxyServer", RegValue::sz("a")));
  ASSERT_TRUE(store->set_value(kHKCU, "software\\microsoft\\windows\\currentversion\\internet settings", "PROXYSERVER",
                               RegValue::sz("b")));
  EXPECT_EQ(store->get_value(kHKCU, kInternetSettingsKey, "proxyserver").value(), RegValue::sz("b"));
  std::vector<std::string> names;
  for (const auto& e : fs::directory_iterator(dir / "registry")) names.push_back(e.path().filename().string());
  std::sort(names.begin(), names.end());
  EXPECT_EQ(names, (std::vector<std::string>{"HKCU.json", "HKCU.lock"}));
}

TEST(FileRegistryTest, CorruptHiveIsReportedAndNotOverwritten) {
  TempDir dir;
  fs::create_directories(dir / "registry");
  ASSERT_TRUE(storage::write_file_atomic(dir / "registry" / "HKCU.json", "{not json"));
  auto store = make_file_registry(dir / "registry");
  auto r = store->get_value(kHKCU, kInternetSettingsKey, "ProxyServer");
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().code, win::kBadDb);
  EXPECT_FALSE(store->set_value(kHKCU, kInternetSettingsKey, "ProxyServer", RegValue::sz("x")));
  EXPECT_EQ(storage::read_file_nofollow(dir / "registry" / "HKCU.json").value(), "{not json");
}

// A writer killed after writing a hive's temporary file and before renaming it leaves the file
// behind and the hive as it was; the next start removes the leftover and the hive reads and
// writes as before.
TEST(FileRegistryTest, TheNextStartRemovesTheLeftoverOfAWriterKilledBeforeItsRename) {
  TempDir dir;
  auto store = make_file_registry(dir / "registry");
  ASSERT_TRUE(store->set_value(kHKCU, kInternetSettingsKey, "ProxyServer", RegValue::sz("kept")));
  const pid_t writer = ::fork();
  ASSERT_NE(writer, -1);
  if (writer == 0) {
    storage::set_atomic_write_hook_for_testing([](std::string_view step) -> base::Status {
      if (step == "rename") ::raise(SIGKILL);
      return {};
    });
    (void)store->set_value(kHKCU, kInternetSettingsKey, "ProxyServer", RegValue::sz("lost"));
    ::_exit(0);
  }
  int status = 0;
  ASSERT_EQ(::waitpid(writer, &status, 0), writer);
  ASSERT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL);
  auto leftovers = [&] {
    std::vector<std::string> names;
    for (const auto& e : fs::directory_iterator(dir / "registry")) {
      const std::string name = e.path().filename().string();
      if (name.starts_with(".HKCU.json.tmp-")) names.push_back(name);
    }
    return names;
  };
  ASSERT_EQ(leftovers().size(), 1u);

  store = make_file_registry(dir / "registry");
  EXPECT_TRUE(leftovers().empty());
  EXPECT_EQ(store->get_value(kHKCU, kInternetSettingsKey, "ProxyServer").value(), RegValue::sz("kept"));
  ASSERT_TRUE(store->set_value(kHKCU, kInternetSettingsKey, "ProxyServer", RegValue::sz("next")));
  EXPECT_EQ(store->get_value(kHKCU, kInternetSettingsKey, "ProxyServer").value(), RegValue::sz("next"));
}

}  // namespace
}  // namespace platform
