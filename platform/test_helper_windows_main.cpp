// The program the platform cases start in the Windows variant: "sleep MS" sleeps, "exit CODE"
// exits with it, "hold" starts "sleep" as a tied child, prints its process id and exits when its
// input ends (or when it is ended first), "write-args FILE ARGS..." writes its arguments to FILE
// a line each (whole, through a rename), "own-args ..." prints what the installer launch reads
// as its own arguments, and "end CODE" ends itself through the installer launch.
#include <fcntl.h>
#include <io.h>
#include <windows.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <cstdlib>
#include <iostream>
#include <string>

#include "base/win32.h"
#include "platform/child_processes.h"
#include "platform/installer_launch.h"

int main(int argc, char** argv) {
  using namespace std::chrono_literals;
  _setmode(_fileno(stdout), _O_BINARY);
  const std::string what = argc > 1 ? argv[1] : "";
  if (what == "sleep" && argc == 3) {
    ::Sleep(static_cast<DWORD>(std::strtoul(argv[2], nullptr, 10)));
    return 0;
  }
  if (what == "exit" && argc == 3) return std::atoi(argv[2]);
  if (what == "write-args" && argc >= 3) {
    const std::filesystem::path target = argv[2];
    const std::filesystem::path staged = target.string() + ".part";
    {
      std::ofstream out(staged, std::ios::binary);
      for (int i = 3; i < argc; ++i) out << argv[i] << "\n";
    }
    std::filesystem::rename(staged, target);
    return 0;
  }
  if (what == "own-args") {
    for (const auto& arg : platform::make_windows_installer_launch()->own_arguments()) std::printf("%s\n", arg.c_str());
    return 0;
  }
  if (what == "end" && argc == 3) {
    std::atexit([] { std::puts("exit handler ran"); });
    std::fflush(stdout);
    platform::make_windows_installer_launch()->end_process(std::atoi(argv[2]));
    return 99;
  }
  if (what != "hold") {
    std::fputs("usage: platform_test_helper sleep MS | exit CODE | hold | write-args FILE ARGS... | own-args ... | end CODE\n", stderr);
    return 2;
  }
  wchar_t self[MAX_PATH];
  ::GetModuleFileNameW(nullptr, self, MAX_PATH);
  base::ProcessOptions o;
  o.executable = base::win::narrow(self);
  o.args = {"sleep", "100000"};
  o.stdout_mode = base::StreamMode::kNull;
  o.stderr_mode = base::StreamMode::kNull;
  o.time_limit = 600s;
  auto processes = platform::make_windows_child_processes();
  auto child = processes->spawn_tied(o);
  if (!child) {
    std::fprintf(stderr, "%s\n", child.error().text.c_str());
    return 3;
  }
  std::printf("%lld\n", static_cast<long long>(child->pid()));
  std::fflush(stdout);
  std::string line;
  while (std::getline(std::cin, line)) {
  }
  // Leaves without ending the child: the job's last handle closes with this process.
  std::fflush(stdout);
  ::ExitProcess(0);
}
