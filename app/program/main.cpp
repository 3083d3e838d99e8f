// corvane_desktop: the desktop client. Builds the application description, opens the desktop
// shell, builds the application on it and runs the event loop until the client exits.
#include <cstdio>

#include "app/program/client.h"
#include "ui/description/embedded_assets.h"

int main(int argc, char** argv) {
  auto launch = program::read_launch(argc, argv);
  if (!launch) {
    std::fprintf(stderr, "%s\n", launch.error().text.c_str());
    return 2;
  }
  return program::run_client(ui::description::web_assets(), {}, *launch);
}
