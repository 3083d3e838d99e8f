// powershell.exe: answers the one script the client runs, the computer's model and processor as
// compact JSON ({"model":...,"chip":...}), from the firmware tables and the processor list.
#include <cstdio>
#include <fstream>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

namespace {

constexpr std::string_view kModelScript =
    "@{model=(Get-CimInstance Win32_ComputerSystem).Model;chip=(Get-CimInstance Win32_Processor | "
    "Select-Object -First 1).Name} | ConvertTo-Json -Compress";

std::string first_line(const char* path) {
  std::ifstream in(path);
  std::string line;
  std::getline(in, line);
  return line;
}

std::string processor_name() {
  std::ifstream in("/proc/cpuinfo");
  std::string line;
  while (std::getline(in, line)) {
    if (line.starts_with("model name")) {
      auto colon = line.find(':');
      if (colon != std::string::npos) {
        auto v = line.substr(colon + 1);
        return v.starts_with(' ') ? v.substr(1) : v;
      }
    }
  }
  return {};
}

}  // namespace

int main(int argc, char** argv) {
  if (argc == 5 && std::string_view(argv[1]) == "-NoProfile" && std::string_view(argv[2]) == "-NonInteractive" &&
      std::string_view(argv[3]) == "-Command" && std::string_view(argv[4]) == kModelScript) {
    nlohmann::json out = {{"model", first_line("/sys/class/dmi/id/product_name")}, {"chip", processor_name()}};
    std::printf("%s\n", out.dump().c_str());
    return 0;
  }
  std::fputs("The term is not recognized as the name of a cmdlet, function, script file, or operable program.\n",
             stderr);
  return 1;
}
