#include <random>
#include <string>

#include <gtest/gtest.h>

#include "platform/fakes/registry_fake.h"
#include "platform/registry.h"
#ifdef _WIN32
#include "base/win32.h"
#else
#include "platform/fakes/temp_dir.h"
#endif

namespace platform {
namespace {

constexpr Hive kUserHive = Hive::kCurrentUser;

// What every registry store does, run against the fake and the store of this system: the file
// store on Linux, the real registry on Windows. Each test works under a key of its own below
// HKCU\Software; the real Internet Settings key is only opened and read.
class RegistryContract : public ::testing::TestWithParam<std::string> {
 protected:
  void SetUp() override {
    key_ = "Software\\Corvane-contract-" + std::to_string(std::random_device{}());
    if (GetParam() == "Fake") {
      store_ = std::make_unique<FakeRegistry>();
    } else {
#ifdef _WIN32
      store_ = make_windows_registry();
#else
      store_ = make_file_registry(dir_ / "registry");
#endif
    }
    ASSERT_TRUE(store_->create_key(kUserHive, key_));
  }
  void TearDown() override {
#ifdef _WIN32
    if (GetParam() == "Fake") return;
    const std::wstring key = base::win::wide(key_);
    ::RegDeleteTreeW(HKEY_CURRENT_USER, key.c_str());
    ::RegDeleteKeyW(HKEY_CURRENT_USER, key.c_str());
#endif
  }
#ifndef _WIN32
  TempDir dir_;
#endif
  std::string key_;
  std::unique_ptr<RegistryStore> store_;
};

TEST_P(RegistryContract, InternetSettingsExistAndValuesKeepTheirTypeAndBytes) {
  ASSERT_TRUE(store_->open_key(kUserHive, kInternetSettingsKey));
  auto absent = store_->get_value(kUserHive, kInternetSettingsKey, "Corvane-no-such-value");
  ASSERT_TRUE(absent);
  EXPECT_FALSE(absent->has_value());

  const RegValue values[] = {
      RegValue::sz("http=127.0.0.1:18888"), RegValue::sz("", reg::kSz), RegValue::sz("%TEMP%", reg::kExpandSz),
      RegValue::sz("代理"),                RegValue::multi_sz({"a", "b"}), RegValue::dword(1),
      RegValue::dword_big_endian(1),       RegValue::qword(7),             RegValue{reg::kDword, {1, 0}},
      RegValue{reg::kBinary, {}},
  };
  for (const auto& v : values) {
    ASSERT_TRUE(store_->set_value(kUserHive, key_, "V", v)) << reg_type_name(v.type);
    auto back = store_->get_value(kUserHive, key_, "V");
    ASSERT_TRUE(back && back->has_value());
    EXPECT_EQ(**back, v) << reg_type_name(v.type);
  }
  // Names compare without regard to case.
  ASSERT_TRUE(store_->set_value(kUserHive, key_, "ProxyServer", RegValue::sz("a")));
  ASSERT_TRUE(store_->set_value(kUserHive, key_, "PROXYSERVER", RegValue::sz("b")));
  EXPECT_EQ(store_->get_value(kUserHive, key_, "proxyserver").value(), RegValue::sz("b"));
}

TEST_P(RegistryContract, DeletingAMissingValueSucceedsAndMissingKeysFail) {
  ASSERT_TRUE(store_->set_value(kUserHive, key_, "AutoConfigURL", RegValue::sz("https://x/pac")));
  EXPECT_EQ(store_->delete_value(kUserHive, key_, "AutoConfigURL").value(), true);
  EXPECT_EQ(store_->delete_value(kUserHive, key_, "AutoConfigURL").value(), false);
  EXPECT_FALSE(store_->get_value(kUserHive, key_, "AutoConfigURL").value());

  const std::string missing = key_ + "\\Missing";
  for (auto r : {store_->open_key(kUserHive, missing), store_->set_value(kUserHive, missing, "x", RegValue::dword(1))}) {
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().code, win::kFileNotFound);
  }
  auto del = store_->delete_value(kUserHive, missing, "x");
  ASSERT_FALSE(del);
  EXPECT_EQ(del.error().code, win::kFileNotFound);
  auto get = store_->get_value(Hive::kLocalMachine, "Software\\Corvane-no-such-key", "x");
  ASSERT_FALSE(get);
  EXPECT_EQ(get.error().code, win::kFileNotFound);

  // A made key takes values; making it again keeps them.
  ASSERT_TRUE(store_->create_key(kUserHive, missing));
  ASSERT_TRUE(store_->set_value(kUserHive, missing, "x", RegValue::dword(1)));
  ASSERT_TRUE(store_->create_key(kUserHive, missing));
  EXPECT_EQ(store_->get_value(kUserHive, missing, "x").value(), RegValue::dword(1));
}

TEST_P(RegistryContract, NotificationsAreCountedPerOption) {
  store_->notify_settings_changed(reg::kOptionSettingsChanged);
  store_->notify_settings_changed(reg::kOptionRefresh);
  store_->notify_settings_changed(reg::kOptionSettingsChanged);
  EXPECT_EQ(store_->notification_count(reg::kOptionSettingsChanged), 2u);
  EXPECT_EQ(store_->notification_count(reg::kOptionRefresh), 1u);
  EXPECT_EQ(store_->notification_count(99), 0u);
}

#ifdef _WIN32
INSTANTIATE_TEST_SUITE_P(WindowsAndFake, RegistryContract, ::testing::Values("Windows", "Fake"),
                         [](const auto& param_info) { return param_info.param; });
#else
INSTANTIATE_TEST_SUITE_P(FileAndFake, RegistryContract, ::testing::Values("File", "Fake"),
                         [](const auto& param_info) { return param_info.param; });
#endif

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
