// Holds a file lock for the Windows locks' tests: locks PATH through platform::Locks, says "locked"
// on its standard output, and lets go when its standard input ends (the test closes it, or the
// test's end closes it).
//
// Usage: lock_holder.exe PATH
#include <windows.h>

#include "platform/locks.h"

int wmain(int argc, wchar_t** argv) {
  if (argc != 2) return 2;
  auto locks = platform::make_windows_locks();
  auto held = locks->try_lock_exclusive(argv[1]);
  if (!held) return 1;
  HANDLE out = ::GetStdHandle(STD_OUTPUT_HANDLE);
  DWORD n = 0;
  if (!::WriteFile(out, "locked\n", 7, &n, nullptr)) return 1;
  char c;
  while (::ReadFile(::GetStdHandle(STD_INPUT_HANDLE), &c, 1, &n, nullptr) && n > 0) {
  }
  return 0;
}
