// program_connect_probe ROOT LINE_ID [tun|latency]
// The program's services as corvane_desktop wires them, over the headless shell, with every
// folder under ROOT (data, resources, state, run). Connects LINE_ID without the system proxy,
// prints "CONNECTED <kernel pid>" and then waits to be killed: a client that dies while its
// kernel runs, for the tests of what the next start finds. With "tun" the account is signed in,
// the policy allows TUN and the line connects with TUN, so the background service hosts the
// kernel (the pid printed is -1: the service's child, not the client's). With "latency" it
// measures LINE_ID's delay in a latency batch instead (the account signed in from its saved
// login), prints "MEASURING" once the line's test is under way, and waits to be killed during
// the test.
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <future>
#include <memory>
#include <sstream>
#include <string_view>
#include <thread>

#include "app/app.h"
#include "app/program/services.h"
#include "app/program/testing/peer_limits.h"
#include "app/state_objects.h"
#include "base/process.h"
#include "engine/engine_state.h"
#include "lines/connection_policy.h"
#include "platform/fakes/paths_fake.h"
#include "platform/shell/headless_shell.h"

namespace {

app::CommandResult call(app::Application& application, const std::string& name, nlohmann::json args) {
  std::promise<app::CommandResult> settled;
  auto answer = settled.get_future();
  application.dispatch(name, std::move(args), [&settled](app::CommandResult r) { settled.set_value(std::move(r)); },
                       "main");
  if (answer.wait_for(std::chrono::seconds(60)) != std::future_status::ready) return base::fail("no answer");
  return answer.get();
}

int measure(app::Application& application, const std::string& line, std::ostringstream& err) {
  // The saved login is restored by a thread of the start-up.
  auto& session = application.context().state.get<op::Session>();
  for (auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);;) {
    if (session.snapshot()) break;
    if (std::chrono::steady_clock::now() > deadline) {
      std::fprintf(stderr, "not signed in\n%s", err.str().c_str());
      return 1;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  auto batch = call(application, "latency_batch_begin", nlohmann::json::object());
  if (!batch) {
    std::fprintf(stderr, "batch failed: %s\n%s", batch.error().text.c_str(), err.str().c_str());
    return 1;
  }
  application.dispatch("latency_batch_node", {{"batchId", (*batch)["id"]}, {"id", line}}, [](app::CommandResult) {},
                       "main");
  std::printf("MEASURING\n");
  std::fflush(stdout);
  while (true) ::pause();
}

}  // namespace

int main(int argc, char** argv) {
  const std::string_view mode = argc == 4 ? std::string_view(argv[3]) : std::string_view();
  const bool tun = mode == "tun";
  const bool latency = mode == "latency";
  if (argc != 3 && !tun && !latency) {
    std::fputs("usage: program_connect_probe ROOT LINE_ID [tun|latency]\n", stderr);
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
  // A loaded machine never passes for a test kernel that did not start.
  if (latency) services.set_peer_limits(program::testing::local_peer_limits());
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
  if (auto registered = services.register_commands(application); !registered) {
    std::fprintf(stderr, "commands not registered: %s\n", registered.error().text.c_str());
    return 1;
  }
  if (tun) {
    // A signed-in account, as the sign-in leaves it.
    application.context().state.get<op::Session>().hold().token() = "token-of-a-signed-in-user";
  }
  (void)shell.fire_run_event(platform::shell::RunEvent::kReady);

  if (latency) return measure(application, argv[2], err);

  nlohmann::json args = {{"id", argv[2]}, {"systemProxy", false}};
  if (tun) args["tun"] = true;
  auto connected = call(application, "node_connect", std::move(args));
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
