// corvane_tray_click: a tray host on the session bus that clicks one item of the first tray
// icon that registers, by the texts the user sees (a submenu's title, then the item's label),
// and exits: 0 once the click was delivered, 1 with the reason otherwise. WebDriver tests of the
// real window use it as the user's hand on the tray.
//
//   corvane_tray_click [--when-enabled] <label> [<label> ...]
//
// With --when-enabled it first waits, as a user looking at the menu does, for every entry along
// the path to be there and enabled: the tray learns some states (the kernel running) on its own
// time, after the window has shown them.
#include <chrono>
#include <cstdio>
#include <string>
#include <thread>
#include <vector>

#include "platform/shell/testing/status_notifier_host.h"

using namespace std::chrono_literals;
using platform::shell::testing::HostMenuEntry;

namespace {

bool enabled_along(const std::vector<HostMenuEntry>& top, const std::vector<std::string>& path) {
  const std::vector<HostMenuEntry>* level = &top;
  for (const auto& label : path) {
    const HostMenuEntry* found = nullptr;
    for (const auto& e : *level) {
      if (!e.separator && e.visible && e.label == label) found = &e;
    }
    if (found == nullptr || !found->enabled) return false;
    level = &found->children;
  }
  return true;
}

}  // namespace

int main(int argc, char** argv) {
  std::vector<std::string> path(argv + 1, argv + argc);
  const bool when_enabled = !path.empty() && path.front() == "--when-enabled";
  if (when_enabled) path.erase(path.begin());
  if (path.empty()) {
    std::fprintf(stderr, "usage: corvane_tray_click [--when-enabled] <label> [<label> ...]\n");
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
  if (when_enabled) {
    const auto limit = std::chrono::steady_clock::now() + 60s;
    for (;;) {
      auto menu = (*host)->menu(*item);
      if (!menu) {
        std::fprintf(stderr, "tray host: %s\n", menu.error().text.c_str());
        return 1;
      }
      if (enabled_along(*menu, path)) break;
      if (std::chrono::steady_clock::now() > limit) {
        std::fprintf(stderr, "tray host: the entry stayed missing or disabled for 60 s\n");
        return 1;
      }
      std::this_thread::sleep_for(100ms);
    }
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
