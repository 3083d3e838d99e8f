// What this system's resident memory answers, on Linux and on Windows alike.
#include "platform/resident_memory.h"

#ifdef _WIN32
#include <windows.h>

#include "base/win32.h"
#else
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>
#endif

#include <memory>
#include <string>

#include <gtest/gtest.h>

namespace platform {
namespace {

std::unique_ptr<ResidentMemory> system_resident_memory() {
#ifdef _WIN32
  return make_windows_resident_memory();
#else
  return make_linux_resident_memory();
#endif
}

// Brings the id of either system to the int that resident_bytes takes.
int this_process_id() {
#ifdef _WIN32
  return static_cast<int>(::GetCurrentProcessId());
#else
  return static_cast<int>(::getpid());
#endif
}

#ifdef _WIN32
// A child that has ended, with its process object still held so its id is not reused meanwhile.
struct EndedChild {
  base::win::UniqueHandle process;
  int pid = 0;
};

EndedChild ended_child() {
  EndedChild child;
  wchar_t system_dir[MAX_PATH] = {};
  if (::GetSystemDirectoryW(system_dir, MAX_PATH) == 0) return child;
  // CreateProcessW may write into its command line, so it is given a mutable string. The quotes
  // keep a system path with spaces in one piece.
  std::wstring command = L"\"" + std::wstring(system_dir) + L"\\cmd.exe\" /c exit 0";
  STARTUPINFOW startup{};
  startup.cb = sizeof startup;
  PROCESS_INFORMATION info{};
  if (!::CreateProcessW(nullptr, command.data(), nullptr, nullptr, FALSE, CREATE_NO_WINDOW, nullptr, nullptr, &startup,
                        &info)) {
    return child;
  }
  child.process.reset(info.hProcess);
  base::win::UniqueHandle thread(info.hThread);
  // The pid stays 0 unless the child is known to have ended.
  if (::WaitForSingleObject(child.process.get(), INFINITE) == WAIT_OBJECT_0) child.pid = static_cast<int>(info.dwProcessId);
  return child;
}
#else
// A child that has ended and been reaped.
struct EndedChild {
  int pid = 0;
};

EndedChild ended_child() {
  pid_t pid = 0;
  char arg0[] = "true";
  char* argv[] = {arg0, nullptr};
  char* envp[] = {nullptr};
  if (::posix_spawn(&pid, "/bin/true", nullptr, nullptr, argv, envp) != 0) return {};
  int status = 0;
  // Until it is reaped, an ended child stays listed under /proc as a zombie; waitpid removes it.
  if (::waitpid(pid, &status, 0) != pid) return {};
  return {static_cast<int>(pid)};
}
#endif

TEST(SystemResidentMemory, CountsTouchedPagesAndAnswersZeroForNoLiveProcess) {
  auto memory = system_resident_memory();
  const std::uint64_t before = memory->own_resident_bytes();
  ASSERT_GT(before, 0u);
  constexpr std::size_t kTouched = 64u << 20;
  auto block = std::make_unique<char[]>(kTouched);
  // A page counts as resident once it has been touched, and a step of 4096 bytes reaches every
  // page of that size or larger.
  for (std::size_t i = 0; i < kTouched; i += 4096) block[i] = 1;
  // 64 MiB are touched but only 48 MiB of growth is asked for, which leaves 16 MiB for pages given
  // back in the meantime.
  EXPECT_GE(memory->own_resident_bytes(), before + (48u << 20));
  EXPECT_GT(memory->resident_bytes(this_process_id()), 48u << 20);
  EXPECT_EQ(memory->resident_bytes(0), 0u);
  EXPECT_EQ(memory->resident_bytes(-1), 0u);

  auto child = ended_child();
  // A pid of 0 means that no child was started or waited for. Without this check the next
  // expectation would pass merely because id 0 reads as 0.
  ASSERT_NE(child.pid, 0);
  EXPECT_EQ(memory->resident_bytes(child.pid), 0u);
}

}  // namespace
}  // namespace platform
