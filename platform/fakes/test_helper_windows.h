#pragma once
// The program the Windows variant's platform cases start (test_helper_windows_main.cpp), built
// beside the test program.
#include <filesystem>

#include "base/win32.h"

namespace platform {

inline std::filesystem::path test_helper_path() {
  wchar_t self[MAX_PATH];
  ::GetModuleFileNameW(nullptr, self, MAX_PATH);
  return std::filesystem::path(self).parent_path() / "platform_test_helper.exe";
}

}  // namespace platform
