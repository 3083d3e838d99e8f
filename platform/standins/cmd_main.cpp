// cmd.exe: `/C ver` prints the system's name and version in the Windows layout,
// "<system> [Version <version>]" between blank lines.
#include <sys/utsname.h>

#include <cstdio>
#include <string_view>

int main(int argc, char** argv) {
  if (argc == 3 && (std::string_view(argv[1]) == "/C" || std::string_view(argv[1]) == "/c") &&
      std::string_view(argv[2]) == "ver") {
    utsname u{};
    if (::uname(&u) != 0) return 1;
    std::printf("\n%s [Version %s]\n", u.sysname, u.release);
    return 0;
  }
  std::fprintf(stderr, "'%s' is not recognized as an internal or external command,\noperable program or batch file.\n",
               argc > 2 ? argv[2] : "");
  return 1;
}
