// rundll32.exe: `url.dll,FileProtocolHandler URL` opens an https link in the user's browser.
#include <cstdio>
#include <string_view>

#include "platform/system_programs.h"

int main(int argc, char** argv) {
  if (argc != 3 || std::string_view(argv[1]) != "url.dll,FileProtocolHandler") return 1;
  auto launcher = platform::make_link_launcher();
  if (auto s = launcher->open_https(argv[2]); !s) {
    std::fprintf(stderr, "%s\n", s.error().text.c_str());
    return 1;
  }
  return 0;
}
