// program_connect_probe ROOT LINE_ID [tun]
// The program's services as corvane_desktop wires them, over the headless shell, with every
// folder under ROOT (data, resources, state, run). Connects LINE_ID without the system proxy,
// prints "CONNECTED <kernel pid>" and then waits to be killed: a client that dies while its
// kernel runs, for the tests of what the next start finds. With "tun" the account is signed in,
// the policy allows TUN and the line connects with TUN, so the background service hosts the
// kernel (the pid printed is -1: the service's child, not the client's).
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <future>
#include <memory>
#include <sstream>
#include <string_view>

#include "app/app.h"
#include "app/program/services.h"
#include "app/program/testing/peer_limits.h"
#include "app/state_objects.h"
#include "base/process.h"
#include "engine/engine_state.h"
#include "lines/connection_policy.h"
#include "platform/fakes/paths_fake.h"
#include "platform/shell/headless_shell.h"

int main(int argc, char** argv) {
  const bool tun = argc == 4 && std::string_view(argv[3]) == "tun";
  if (argc != 3 && !tun) {
    std::fputs("usage: program_connect_probe ROOT LINE_ID [tun]\n", stderr);
    return 2;
  }
  base::ignore_sigpipe();
  // The operator's default policy, as a signed-in client holds it.
  lines::Policy policy;
  policy.allow_tun = tun;
  lines::process_policy_slot().replace(policy);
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
  if (tun) {
    // The service stand-in answers at once unless stopped; the build's limits are for a user's machine.
    services.set_peer_limits(program::testing::local_peer_limits());
  }
  services.register_commands(application);
  if (tun) {
    // A signed-in account, as the sign-in leaves it.
    auto& account = application.context().state.get<app::Account>();
    std::unique_lock lock(account.session_token_lock);
    account.session_token = "token-of-a-signed-in-user";
  }
  (void)shell.fire_run_event(platform::shell::RunEvent::kReady);

  std::promise<app::CommandResult> settled;
  auto answer = settled.get_future();
  nlohmann::json args = {{"id", argv[2]}, {"systemProxy", false}};
  if (tun) args["tun"] = true;
  application.dispatch("node_connect", std::move(args),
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
