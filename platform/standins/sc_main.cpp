// sc.exe: `query NAME` and `queryex NAME` against the service table, in the Windows tool's
// layout and with its exit codes (1060 when the service is not registered).
#include <cstdio>
#include <string>
#include <string_view>

#include <fmt/format.h>

#include "platform/paths.h"
#include "platform/service_manager.h"

int main(int argc, char** argv) {
  using namespace platform;
  if (argc != 3 || (std::string_view(argv[1]) != "query" && std::string_view(argv[1]) != "queryex")) {
    std::fputs("DESCRIPTION:\n        SC is a command line program used for communicating with the\n"
               "        Service Control Manager and services.\nUSAGE:\n        sc query [service name]\n",
               stdout);
    return 1639 & 0xff;
  }
  auto paths = make_linux_paths();
  auto state = paths->platform_state_dir();
  if (!state) {
    std::fprintf(stdout, "[SC] OpenSCManager FAILED 5:\n\nAccess is denied.\n\n");
    return 5;
  }
  auto manager = make_file_service_manager(*state / "services.json");
  auto status = manager->query_status(argv[2]);
  if (!status) {
    std::fputs(fmt::format("[SC] EnumQueryServicesStatus:OpenService FAILED {}:\n\n{}\n\n", status.error().code,
                           status.error().message)
                   .c_str(),
               stdout);
    // Linux keeps the low byte of an exit status; the runner's table restores the full code.
    return static_cast<int>(status.error().code & 0xff);
  }
  std::string out = format_sc_query(argv[2], *status);
  if (std::string_view(argv[1]) == "queryex")
    out += fmt::format("        PID                : {}\n        FLAGS              : \n", status->process_id);
  std::fputs(out.c_str(), stdout);
  return 0;
}
