// program_connect_probe ROOT LINE_ID
// The program's services as corvane_desktop wires them, over the headless shell, with every
// folder under ROOT (data, resources, state, run). Connects LINE_ID without the system proxy,
// prints "CONNECTED <kernel pid>" and then waits to be killed: a client that dies while its
// kernel runs, for the tests of what the next start finds.
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <future>
#include <memory>
#include <sstream>

#include "app/app.h"
#include "app/program/services.h"
#include "app/state_objects.h"
#include "base/process.h"
#include "engine/engine_state.h"
#include "lines/connection_policy.h"
#include "platform/fakes/paths_fake.h"
#include "platform/shell/headless_shell.h"

int main(int argc, char** argv) {
  if (argc != 3) {
    std::fputs("usage: program_connect_probe ROOT LINE_ID\n", stderr);
    return 2;
  }
  base::ignore_sigpipe();
  // The operator's default policy, as a signed-in client holds it.
  lines::process_policy_slot().replace(lines::Policy{});
  platform::FakePaths paths{std::filesystem::path(argv[1])};
  platform::shell::HeadlessShell shell;
  program::ProgramServices services(paths, "岚帆加速器",
                                    program::OperatorTarget{std::string(op::kDefaultApiOrigin), std::nullopt});
  std::ostringstream err;
  app::AppOptions options;
  options.err = &err;
  options.fatal = [](const std::string& text) {
    std::fprintf(stderr, "fatal: %s\n", text.c_str());
    std::_Exit(1);
  };
  options.describe = [] { return app::AppDescription{"com.corvane.app.7d41c2e9a05b8f3316ae", "岚帆加速器"}; };
  options.runtime = {.workers = 2, .blocking_threads = 4};
  auto built = app::Application::build(shell, services.view(), std::move(options));
  if (!built || !built->app) {
    std::fprintf(stderr, "build failed: %s\n", built ? "handed over" : built.error().text.c_str());
    return 1;
  }
  auto& application = *built->app;
  services.register_commands(application);
  (void)shell.fire_run_event(platform::shell::RunEvent::kReady);

  std::promise<app::CommandResult> settled;
  auto answer = settled.get_future();
  application.dispatch("node_connect", {{"id", argv[2]}, {"systemProxy", false}},
                       [&settled](app::CommandResult r) { settled.set_value(std::move(r)); }, "main");
  if (answer.wait_for(std::chrono::seconds(60)) != std::future_status::ready) {
    std::fputs("no answer\n", stderr);
    return 1;
  }
  auto connected = answer.get();
  if (!connected) {
    std::fprintf(stderr, "connect failed: %s\n%s", connected.error().text.c_str(), err.str().c_str());
    return 1;
  }
  auto& engine = application.context().state.get<engine::Runtime>();
  int pid = -1;
  {
    std::lock_guard lock(engine.local_kernel_lock);
    if (engine.local_kernel) pid = engine.local_kernel->child.pid();
  }
  std::printf("CONNECTED %d\n", pid);
  std::fflush(stdout);
  while (true) ::pause();
}
