// explorer.exe: `ms-settings:notifications` opens the desktop's notification settings when the
// desktop has a settings program; otherwise it fails (exit code 1), as a missing page would.
#include <unistd.h>

#include <string_view>

#include "platform/system_programs.h"

int main(int argc, char** argv) {
  if (argc != 2 || std::string_view(argv[1]) != "ms-settings:notifications") return 1;
  constexpr const char* kSettings = "/usr/bin/gnome-control-center";
  if (::access(kSettings, X_OK) != 0) return 1;
  if (!platform::start_unwaited(kSettings, {"notifications"}, platform::kSystemProgramTimeLimit)) return 1;
  // Let the watcher see a start failure only through the exit code above; the settings window
  // itself outlives this program.
  return 0;
}
