// msiexec.exe: `/i "PACKAGE" MODE /promptrestart [PROPERTIES...]` checks the package and the
// command line the way the Windows installer would before installing, then reports what it would
// install. Exit codes: 0 accepted, 1619 package cannot be opened, 1639 invalid command line.
#include <sys/stat.h>

#include <cstdio>
#include <string>
#include <string_view>
#include <vector>

int main(int argc, char** argv) {
  std::vector<std::string> args(argv + 1, argv + argc);
  if (args.size() < 2 || args[0] != "/i") return 1639 & 0xff;
  std::string package = args[1];
  if (package.size() >= 2 && package.front() == '"' && package.back() == '"') package = package.substr(1, package.size() - 2);
  struct stat st {};
  if (package.empty() || package.front() != '/' || ::stat(package.c_str(), &st) != 0 || !S_ISREG(st.st_mode))
    return 1619 & 0xff;
  std::string mode = "full";
  for (std::size_t i = 2; i < args.size(); ++i) {
    const auto& a = args[i];
    if (a == "/passive" || a == "/quiet" || a == "/qn" || a == "/qb") mode = a.substr(1);
    else if (a == "/promptrestart" || a == "/norestart" || a.find('=') != std::string::npos) continue;
    else return 1639 & 0xff;
  }
  std::printf("msiexec: package %s accepted (%s)\n", package.c_str(), mode.c_str());
  return 0;
}
