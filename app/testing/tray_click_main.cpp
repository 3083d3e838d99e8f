// corvane_tray_click: a tray host on the session bus that clicks one item of the first tray
// icon that registers, by the texts the user sees (a submenu's title, then the item's label),
// and exits: 0 once the click was delivered, 1 with the reason otherwise. WebDriver tests of the
// real window use it as the user's hand on the tray.
//
//   corvane_tray_click <label> [<label> ...]
#include <chrono>
#include <cstdio>
#include <string>
#include <vector>

#include "platform/shell/testing/status_notifier_host.h"

using namespace std::chrono_literals;

int main(int argc, char** argv) {
  std::vector<std::string> path(argv + 1, argv + argc);
  if (path.empty()) {
    std::fprintf(stderr, "usage: corvane_tray_click <label> [<label> ...]\n");
    return 2;
  }
  auto host = platform::shell::testing::StatusNotifierHost::start(10s);
  if (!host) {
    std::fprintf(stderr, "tray host: %s\n", host.error().text.c_str());
    return 1;
  }
  const auto item = (*host)->wait_for_item(60s);
  if (!item) {
    std::fprintf(stderr, "tray host: no tray icon registered\n");
    return 1;
  }
  if (auto opened = (*host)->open_menu(*item); !opened) {
    std::fprintf(stderr, "tray host: %s\n", opened.error().text.c_str());
    return 1;
  }
  if (auto clicked = (*host)->click(*item, path); !clicked) {
    std::fprintf(stderr, "tray host: %s\n", clicked.error().text.c_str());
    return 1;
  }
  std::printf("clicked\n");
  return 0;
}
