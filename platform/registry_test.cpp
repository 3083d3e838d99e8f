#include "platform/registry.h"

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

class RegistryContract : public ::testing::TestWithParam<bool> {
 protected:
  void SetUp() override {
    if (GetParam()) store_ = make_file_registry(dir_ / "registry");
    else store_ = std::make_unique<FakeRegistry>();
  }
  TempDir dir_;
  std::unique_ptr<RegistryStore> store_;
};

TEST_P(RegistryContract, InternetSettingsExistEmptyAndValuesAreTyped) {
  ASSERT_TRUE(store_->open_key(kHKCU, kInternetSettingsKey));
  for (const char* name : {"ProxyEnable", "ProxyServer", "ProxyOverride", "AutoConfigURL"}) {
    auto v = store_->get_value(kHKCU, kInternetSettingsKey, name);
    ASSERT_TRUE(v) << name;
    EXPECT_FALSE(v->has_value()) << name;
  }
  const RegValue values[] = {
      RegValue::sz("http=127.0.0.1:18888"), RegValue::sz("", reg::kSz), RegValue::sz("%TEMP%", reg::kExpandSz),
      RegValue::multi_sz({"a", "b"}),      RegValue::dword(1),         RegValue::dword_big_endian(1),
      RegValue::qword(7),                  RegValue{reg::kDword, {1, 0}},
  };
  for (const auto& v : values) {
    ASSERT_TRUE(store_->set_value(kHKCU, kInternetSettingsKey, "V", v));
    auto back = store_->get_value(kHKCU, kInternetSettingsKey, "V");
    ASSERT_TRUE(back && back->has_value());
    EXPECT_EQ(**back, v) << reg_type_name(v.type);
  }
}

TEST_P(RegistryContract, DeletingAMissingValueSucceedsAndMissingKeysFail) {
  ASSERT_TRUE(store_->set_value(kHKCU, kInternetSettingsKey, "AutoConfigURL", RegValue::sz("https://x/pac")));
  EXPECT_EQ(store_->delete_value(kHKCU, kInternetSettingsKey, "AutoConfigURL").value(), true);
  EXPECT_EQ(store_->delete_value(kHKCU, kInternetSettingsKey, "AutoConfigURL").value(), false);
  EXPECT_FALSE(store_->get_value(kHKCU, kInternetSettingsKey, "AutoConfigURL").value());

  for (auto r : {store_->open_key(kHKCU, "Software\\Missing"),
                 store_->set_value(kHKCU, "Software\\Missing", "x", RegValue::dword(1))}) {
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().code, win::kFileNotFound);
  }
  auto get = store_->get_value(Hive::kLocalMachine, kInternetSettingsKey, "x");
  ASSERT_FALSE(get);
  EXPECT_EQ(get.error().code, win::kFileNotFound);
}

TEST_P(RegistryContract, NotificationsAreCountedPerOption) {
  store_->notify_settings_changed(reg::kOptionSettingsChanged);
  store_->notify_settings_changed(reg::kOptionRefresh);
  store_->notify_settings_changed(reg::kOptionSettingsChanged);
  EXPECT_EQ(store_->notification_count(reg::kOptionSettingsChanged), 2u);
  EXPECT_EQ(store_->notification_count(reg::kOptionRefresh), 1u);
  EXPECT_EQ(store_->notification_count(99), 0u);
}

INSTANTIATE_TEST_SUITE_P(FileAndFake, RegistryContract, ::testing::Values(true, false),
                         [](const auto& param_info) { return param_info.param ? "File" : "Fake"; });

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

TEST(RegistryValueTest, Utf16ConversionsAndEncodings) {
  EXPECT_EQ(RegValue::sz("A").data, (std::vector<std::uint8_t>{'A', 0, 0, 0}));
  EXPECT_EQ(RegValue::multi_sz({"a", "b"}).data, (std::vector<std::uint8_t>{'a', 0, 0, 0, 'b', 0, 0, 0, 0, 0}));
  EXPECT_EQ(RegValue::dword(1).data, (std::vector<std::uint8_t>{1, 0, 0, 0}));
  EXPECT_EQ(RegValue::dword_big_endian(1).data, (std::vector<std::uint8_t>{0, 0, 0, 1}));
  struct Case {
    std::vector<std::uint8_t> utf16;
    std::string utf8;
  } cases[] = {
      {{'h', 0, 'i', 0}, "hi"},
      {{0x2d, 0x4e}, "中"},
      {{0x3d, 0xd8, 0x00, 0xde}, "\xF0\x9F\x98\x80"},  // a surrogate pair
      {{0x3d, 0xd8, 'x', 0}, "\xEF\xBF\xBDx"},         // a lone high surrogate
      {{0x00, 0xde}, "\xEF\xBF\xBD"},                  // a lone low surrogate
      {{'a', 0, 'b'}, "a\xEF\xBF\xBD"},                // an odd last byte
  };
  for (const auto& c : cases) EXPECT_EQ(utf8_from_utf16le(c.utf16), c.utf8);
  EXPECT_EQ(utf16le_from_utf8("中\xF0\x9F\x98\x80"), (std::vector<std::uint8_t>{0x2d, 0x4e, 0x3d, 0xd8, 0x00, 0xde}));
  EXPECT_EQ(utf16le_from_utf8("\xff"), (std::vector<std::uint8_t>{0xfd, 0xff}));
  EXPECT_EQ(split_hive("HKEY_LOCAL_MACHINE\\SOFTWARE\\X")->second, "SOFTWARE\\X");
  EXPECT_EQ(split_hive("hkcu\\A")->first, Hive::kCurrentUser);
  EXPECT_FALSE(split_hive("HKCR\\A"));
}

}  // namespace
}  // namespace platform
