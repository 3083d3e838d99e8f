/*
 * Writes binary values of exactly the size limit and of one byte more under a fresh
 * HKEY_CURRENT_USER key, and checks which of them the store takes. The larger value is tried
 * twice: first through the store, which must refuse it, then with the plain Win32 call, so that
 * the store's own read has an oversized value to meet.
 */
#include <windows.h>

#include <random>
#include <string>

#include <gtest/gtest.h>

#include "base/win32.h"
#include "platform/constants.h"
#include "platform/registry.h"

namespace platform {
namespace {

using base::win::wide;

TEST(WindowsRegistryTest, ValuesOverTheLimitAreRefusedOnBothWriteAndRead) {
  const std::string key = "Software\\Corvane-limit-" + std::to_string(std::random_device{}());
  auto store = make_windows_registry();
  ASSERT_TRUE(store->create_key(Hive::kCurrentUser, key));
  // Set up right after the key exists: a failed ASSERT returns from the test, and the destructor
  // still removes the key.
  struct Cleanup {
    std::wstring key;
    ~Cleanup() {
      ::RegDeleteTreeW(HKEY_CURRENT_USER, key.c_str());
      ::RegDeleteKeyW(HKEY_CURRENT_USER, key.c_str());
    }
  } cleanup{wide(key)};

  RegValue at_limit{reg::kBinary, std::vector<std::uint8_t>(kRegistryValueLimitBytes, 0x5a)};
  RegValue over = at_limit;
  over.data.push_back(0x5a);
  ASSERT_TRUE(store->set_value(Hive::kCurrentUser, key, "AtLimit", at_limit));
  EXPECT_EQ(store->get_value(Hive::kCurrentUser, key, "AtLimit").value(), at_limit);

  auto refused = store->set_value(Hive::kCurrentUser, key, "Over", over);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().code, win::kInvalidParameter);
  // The read itself succeeds and holds an empty optional, so the refused write left no value
  // behind.
  EXPECT_FALSE(store->get_value(Hive::kCurrentUser, key, "Over").value());

  // Another writer is not bound by the limit; reading its value is refused, not truncated.
  HKEY h = nullptr;
  ASSERT_EQ(::RegOpenKeyExW(HKEY_CURRENT_USER, wide(key).c_str(), 0, KEY_SET_VALUE, &h), ERROR_SUCCESS);
  EXPECT_EQ(::RegSetValueExW(h, L"Over", 0, REG_BINARY, over.data.data(), static_cast<DWORD>(over.data.size())),
            ERROR_SUCCESS);
  ::RegCloseKey(h);
  auto read = store->get_value(Hive::kCurrentUser, key, "Over");
  ASSERT_FALSE(read);
  EXPECT_EQ(read.error().code, static_cast<std::uint32_t>(ERROR_MORE_DATA));
}

}  // namespace
}  // namespace platform
