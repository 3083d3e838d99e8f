// netstat.exe: `-rn` prints the machine's routes in the Windows route table layout.
#include <cstdio>
#include <string_view>

#include "platform/network_inventory.h"

int main(int argc, char** argv) {
  using namespace platform;
  if (argc != 2 || (std::string_view(argv[1]) != "-rn" && std::string_view(argv[1]) != "-nr")) {
    std::fputs("\nDisplays protocol statistics and current TCP/IP network connections.\n\n"
               "NETSTAT -rn\n\n  -r            Displays the routing table.\n"
               "  -n            Displays addresses and port numbers in numerical form.\n",
               stderr);
    return 1;
  }
  auto inventory = make_linux_network_inventory();
  auto adapters = inventory->adapters();
  auto routes = inventory->routes();
  if (!adapters || !routes) {
    std::fprintf(stderr, "The route table could not be read: %s\n",
                 (!adapters ? adapters.error() : routes.error()).text().c_str());
    return 1;
  }
  std::fputs(format_windows_route_table(*adapters, *routes).c_str(), stdout);
  return 0;
}
