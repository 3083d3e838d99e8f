// corvane_desktop: the desktop client. Builds the application description, opens the desktop
// shell, builds the application on it and runs the event loop until the client exits. The same
// source makes the window tests' build (CORVANE_ALLOW_AUTOMATION) and the local run's build
// (CORVANE_ALLOW_STAND_INS), whose command lines may point the program at the operator stand-in.
#include <cstdio>
#include <string_view>
#include <vector>

#include "app/program/client.h"
#include "ui/description/embedded_assets.h"

namespace {

constexpr program::LaunchPermissions kPermissions{
#ifdef CORVANE_ALLOW_AUTOMATION
    .automation = true,
#else
    .automation = false,
#endif
#if defined(CORVANE_ALLOW_AUTOMATION) || defined(CORVANE_ALLOW_STAND_INS)
    .stand_ins = true,
#else
    .stand_ins = false,
#endif
};

}  // namespace

int main(int argc, char** argv) {
  const std::vector<std::string_view> args(argv + 1, argv + argc);
  auto launch = program::read_launch(args, kPermissions);
  if (!launch) {
    std::fprintf(stderr, "%s\n", launch.error().text.c_str());
    return 2;
  }
  return program::run_client(ui::description::web_assets(), {}, *launch);
}
