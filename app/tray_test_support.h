#pragma once
// An application context over the headless shell with the state objects the tray, the window
// and the status monitor touch, for the tray's tests.
#include <chrono>
#include <sstream>
#include <thread>

#include "app/context.h"
#include "app/state_objects.h"
#include "app/test_fakes.h"
#include "base/clock.h"
#include "platform/shell/headless_shell.h"

namespace app::testing {

template <class F>
bool eventually(F&& condition, std::chrono::milliseconds limit = std::chrono::seconds(10)) {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  while (!condition()) {
    if (std::chrono::steady_clock::now() > deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  return true;
}

struct TrayHarness {
  TrayHarness() {
    state.emplace<Lifecycle>();
    state.emplace<ConnectionGate>();
    state.emplace<engine::Runtime>();
    state.emplace<proxy_guard::Runtime>();
    state.emplace<ProbeRuntime>();
  }
  ~TrayHarness() {
    shell.on_menu(nullptr);
    shell.drain();
    runtime.shutdown();
  }

  std::vector<platform::shell::HeadlessShell::Emitted> events(const std::string& name) const {
    std::vector<platform::shell::HeadlessShell::Emitted> out;
    for (auto& e : shell.emitted()) {
      if (e.event == name) out.push_back(e);
    }
    return out;
  }
  std::string text(const std::string& id) const {
    auto item = shell.menu_item(id);
    return item ? item->text : "<missing " + id + ">";
  }
  bool checked(const std::string& id) const {
    auto item = shell.menu_item(id);
    return item && item->checked;
  }
  bool enabled(const std::string& id) const {
    auto item = shell.menu_item(id);
    return item && item->enabled;
  }

  TempDir tmp;
  FakeServices fakes{tmp.path()};
  platform::shell::HeadlessShell shell;
  base::Runtime runtime{base::Runtime::Options{.workers = 2, .blocking_threads = 1}};
  AppState state;
  base::FakeClock clock;
  engine::ConnectionLog log{clock};
  std::ostringstream err;
  AppContext ctx{shell, runtime, state, log, fakes.services(), err};
};

}  // namespace app::testing
