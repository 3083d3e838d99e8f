#pragma once
// The program's application built as corvane_desktop builds it (its own ProgramServices) over the
// headless shell, for tests of the program as wired: start, commands as the page sends them, and
// the quit that stops whatever the program started.
#include <chrono>
#include <future>
#include <memory>
#include <sstream>
#include <string>

#include <gtest/gtest.h>

#include "app/app.h"
#include "app/exit.h"
#include "app/program/services.h"
#include "app/program/testing/peer_limits.h"
#include "base/result.h"
#include "platform/shell/headless_shell.h"

namespace program::testing {

// What the application reported while it ran; it must outlive the application.
struct ProgramLog {
  std::ostringstream err;
  std::string fatal;
};

// Builds the application on `services` with the local peer limits, registers the program's
// commands and fires the ready event; on success `app` holds the running application.
inline ::testing::AssertionResult start_program(platform::shell::HeadlessShell& shell, ProgramServices& services,
                                                std::unique_ptr<app::Application>& app, ProgramLog& log,
                                                std::size_t blocking_threads = 4) {
  app::AppOptions options;
  options.err = &log.err;
  options.fatal = [&log](const std::string& text) { log.fatal = text; };
  options.describe = [] { return app::AppDescription{"com.corvane.app.7d41c2e9a05b8f3316ae", "岚帆加速器"}; };
  options.runtime = {.workers = 2, .blocking_threads = blocking_threads};
  auto built = app::Application::build(shell, services.view(), std::move(options));
  if (!built) return ::testing::AssertionFailure() << "the program was not built: " << built.error().text;
  if (!built->app) return ::testing::AssertionFailure() << "the start was handed over to a running instance";
  app = std::move(built->app);
  services.set_peer_limits(local_peer_limits());
  if (auto registered = services.register_commands(*app); !registered)
    return ::testing::AssertionFailure() << "the program's commands were not registered: " << registered.error().text;
  if (shell.fire_run_event(platform::shell::RunEvent::kReady))
    return ::testing::AssertionFailure() << "the loop refused the ready event";
  if (!log.fatal.empty()) return ::testing::AssertionFailure() << log.fatal << "\n" << log.err.str();
  return ::testing::AssertionSuccess();
}

// Quits the program the way the user does and waits for its loop to end; nothing when not started.
inline void quit_program(platform::shell::HeadlessShell& shell, std::unique_ptr<app::Application>& app) {
  if (!app) return;
  app::start_quit_app(app->context());
  EXPECT_EQ(shell.wait_for_exit(std::chrono::seconds(20)), 0);
  shell.drain();
  app.reset();
}

// Sends a command from `window` as its page does; the future settles with the answer.
inline std::future<app::CommandResult> dispatch_command(app::Application& app, const std::string& name,
                                                        nlohmann::json args, const std::string& window = "main") {
  auto settled = std::make_shared<std::promise<app::CommandResult>>();
  auto answer = settled->get_future();
  app.dispatch(name, std::move(args), [settled](app::CommandResult r) { settled->set_value(std::move(r)); }, window);
  return answer;
}

// The answer to a command, or "no answer" when none came within `patience`.
inline app::CommandResult await_answer(std::future<app::CommandResult> answer, std::chrono::seconds patience) {
  if (answer.wait_for(patience) != std::future_status::ready) return base::fail("no answer");
  return answer.get();
}

}  // namespace program::testing
