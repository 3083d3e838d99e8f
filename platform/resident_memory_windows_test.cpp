/*
 * Checks the working set reader against live processes: this one, before and after it touches a
 * large block, and a child that has already exited. The two readings of this process go through
 * different calls, one without an id and one that opens the process by its id.
 */
#include <windows.h>

#include <memory>
#include <string>

#include <gtest/gtest.h>

#include "base/win32.h"
#include "platform/resident_memory.h"

namespace platform {
namespace {

TEST(WindowsResidentMemory, CountsTouchedPagesAndAnswersZeroForNoLiveProcess) {
  auto memory = make_windows_resident_memory();
  const std::uint64_t before = memory->own_resident_bytes();
  ASSERT_GT(before, 0u);
  constexpr std::size_t kTouched = 64u << 20;
  auto block = std::make_unique<char[]>(kTouched);
  for (std::size_t i = 0; i < kTouched; i += 4096) block[i] = 1;
  // The margin of 16 MiB below the 64 MiB touched allows for pages trimmed from the working set
  // meanwhile.
  EXPECT_GE(memory->own_resident_bytes(), before + (48u << 20));
  EXPECT_GT(memory->resident_bytes(static_cast<int>(::GetCurrentProcessId())), 48u << 20);
  EXPECT_EQ(memory->resident_bytes(0), 0u);
  EXPECT_EQ(memory->resident_bytes(-1), 0u);

  // An ended process whose object is still held (so its id is not reused) has no memory.
  wchar_t system_dir[MAX_PATH] = {};
  ASSERT_GT(::GetSystemDirectoryW(system_dir, MAX_PATH), 0u);
  std::wstring command = L"\"" + std::wstring(system_dir) + L"\\cmd.exe\" /c exit 0";
  STARTUPINFOW startup{};
  startup.cb = sizeof startup;
  PROCESS_INFORMATION info{};
  ASSERT_TRUE(::CreateProcessW(nullptr, command.data(), nullptr, nullptr, FALSE, CREATE_NO_WINDOW, nullptr, nullptr,
                               &startup, &info));
  base::win::UniqueHandle process(info.hProcess);
  base::win::UniqueHandle thread(info.hThread);
  // Without this wait the child could still be running, and have a working set, when it is
  // measured.
  ASSERT_EQ(::WaitForSingleObject(process.get(), INFINITE), WAIT_OBJECT_0);
  EXPECT_EQ(memory->resident_bytes(static_cast<int>(info.dwProcessId)), 0u);
}

}  // namespace
}  // namespace platform
