// installer.exe: stands in for an update's installer started through the shell. Arguments: the
// installer's path and the parameter text. It appends one JSON line with both and its
// environment to the file CORVANE_INSTALLER_RECORD names, and exits 0 when the installer file is
// there (msiexec.exe, named without a folder or under SYSTEMROOT, always is), 2 when it is not.
#include <sys/stat.h>

#include <cstdlib>
#include <fstream>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "platform/installer_launch.h"

extern char** environ;

int main(int argc, char** argv) {
  if (argc != 3) return 1;
  const std::string program = argv[1];
  nlohmann::json env = nlohmann::json::object();
  for (char** e = environ; *e != nullptr; ++e) {
    const std::string_view entry(*e);
    const auto eq = entry.find('=');
    if (eq != std::string_view::npos) env[std::string(entry.substr(0, eq))] = std::string(entry.substr(eq + 1));
  }
  if (const char* record = std::getenv(platform::kInstallerRecordSetting); record != nullptr && *record != '\0') {
    std::ofstream out(record, std::ios::app);
    out << nlohmann::json{{"program", program}, {"parameters", argv[2]}, {"env", env}}.dump() << "\n";
  }
  const bool msiexec = program == "msiexec.exe" || program.ends_with("\\System32\\msiexec.exe");
  struct stat st {};
  if (!msiexec && (::stat(program.c_str(), &st) != 0 || !S_ISREG(st.st_mode))) return 2;
  return 0;
}
