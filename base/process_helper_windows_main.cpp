// The programs base/process_test.cpp starts in the Windows variant, where there is no /bin/sh:
// one program whose first argument names what it does.
#include <fcntl.h>
#include <io.h>
#include <windows.h>

#include <cstdio>
#include <cstdlib>
#include <iostream>
#include <string>

namespace {

// Status 2 marks a call that matched no case. A known word with the wrong number of arguments also
// ends here, because its test in main fails and control falls through.
int usage() {
  std::fputs("usage: process_helper sleep MS | echo ARGS... | cat | report | env NAME | flood BYTES | "
             "grandchild | exit CODE\n",
             stderr);
  return 2;
}

// Starts this program again ("sleep" for long), sharing our standard output, and waits for it:
// the grandchild holds the output pipe after we are gone.
int grandchild() {
  wchar_t self[MAX_PATH];
  if (::GetModuleFileNameW(nullptr, self, MAX_PATH) == 0) return 3;
  // CreateProcessW may write to its command line, so this has to be a modifiable string, not a
  // literal.
  std::wstring line = L"process_helper sleep 100000";
  STARTUPINFOW si{};
  si.cb = sizeof si;
  si.dwFlags = STARTF_USESTDHANDLES;
  si.hStdInput = ::GetStdHandle(STD_INPUT_HANDLE);
  si.hStdOutput = ::GetStdHandle(STD_OUTPUT_HANDLE);
  si.hStdError = ::GetStdHandle(STD_ERROR_HANDLE);
  PROCESS_INFORMATION pi{};
  if (!::CreateProcessW(self, line.data(), nullptr, nullptr, TRUE, 0, nullptr, nullptr, &si, &pi)) return 3;
  std::fputs("started\n", stdout);
  // Output to a pipe is buffered, and the wait below lasts as long as the sleeper: without this
  // flush the reader would not see "started" in the meantime.
  std::fflush(stdout);
  ::WaitForSingleObject(pi.hProcess, INFINITE);
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  // Text mode would turn "\n" into "\r\n" on output and treat Ctrl-Z as the end of input, so bytes
  // would not pass unchanged.
  _setmode(_fileno(stdout), _O_BINARY);
  _setmode(_fileno(stderr), _O_BINARY);
  _setmode(_fileno(stdin), _O_BINARY);
  if (argc < 2) return usage();
  std::string what = argv[1];
  if (what == "sleep" && argc == 3) {
    ::Sleep(static_cast<DWORD>(std::strtoul(argv[2], nullptr, 10)));
    return 0;
  }
  if (what == "echo") {
    for (int i = 2; i < argc; ++i) std::printf(i > 2 ? " %s" : "%s", argv[i]);
    std::printf("\n");
    return 0;
  }
  if (what == "cat") {
    int c;
    while ((c = std::getchar()) != EOF) {
      std::putchar(c);
      // Flushing at each newline lets a caller that keeps our input open read the reply to one
      // line before sending the next.
      if (c == '\n') std::fflush(stdout);
    }
    return 0;
  }
  if (what == "report") {
    std::string line;
    std::getline(std::cin, line);
    const char* x = std::getenv("CORVANE_X");
    wchar_t dir[MAX_PATH];
    ::GetCurrentDirectoryW(MAX_PATH, dir);
    // A UTF-16 unit needs at most 3 bytes in UTF-8, so 4 per unit is enough.
    char dir8[4 * MAX_PATH];
    ::WideCharToMultiByte(CP_UTF8, 0, dir, -1, dir8, sizeof dir8, nullptr, nullptr);
    std::printf("in=%s\nenv=%s\n%s\n", line.c_str(), x ? x : "", dir8);
    std::fputs("oops\n", stderr);
    return 7;
  }
  if (what == "env" && argc == 3) {
    const char* value = std::getenv(argv[2]);
    std::printf("[%s]\n", value ? value : "unset");
    return 0;
  }
  if (what == "flood" && argc == 3) {
    std::string zeros(std::strtoul(argv[2], nullptr, 10), '\0');
    std::fwrite(zeros.data(), 1, zeros.size(), stdout);
    std::fflush(stdout);
    std::fputs("done\n", stderr);
    return 0;
  }
  if (what == "grandchild") return grandchild();
  if (what == "exit" && argc == 3) return std::atoi(argv[2]);
  return usage();
}
