#pragma once
// Building the application: the shell's hooks, the state objects, the command dispatcher, single
// instance and the application description. The shell passed in runs the event loop; when it is
// ready (RunEvent::kReady) the setup hook runs.
//
//   auto built = app::Application::build(shell, services, options);
//   if (!built) { print built.error().text; return 1; }
//   if (built->handed_over) return 0;          // the running instance came forward
//   // the front-end bridge calls built->app->dispatch(name, args, reply, window)
//   run the shell's loop
#include <filesystem>
#include <functional>
#include <iosfwd>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#include "app/context.h"
#include "app/dispatcher.h"
#include "app/single_instance.h"
#include "base/result.h"
#include "base/runtime.h"
#include "platform/shell/shell.h"

namespace app {

// What the program is built with and start-up relies on.
struct AppDescription {
  std::string identifier;
  std::optional<std::string> product_name;
};

struct AppOptions {
  // Produces the application description; run on a thread with an 8 MiB stack.
  std::function<AppDescription()> describe;
  // Where the single-instance lock and socket live; the paths' runtime directory when unset.
  std::optional<std::filesystem::path> instance_dir;
  std::string instance_name = "corvane-desktop";
  // Bounds a hand-over to or from another instance.
  std::chrono::milliseconds handover_limit = kHandoverTimeout;
  std::ostream* err = nullptr;  // standard error when unset
  // Ends the process after a fatal start-up error; the default prints the text and exits with 1.
  std::function<void(const std::string&)> fatal;
  base::Runtime::Options runtime;
  engine::ConnectionLog* log = nullptr;  // the process-wide connection log when unset
};

class Application {
 public:
  struct Built {
    std::unique_ptr<Application> app;
    bool handed_over = false;  // another instance runs; this process should exit with 0
  };

  static base::Result<Built> build(platform::shell::Shell& shell, Services services, AppOptions options);
  ~Application();
  Application(const Application&) = delete;
  Application& operator=(const Application&) = delete;

  AppContext& context() { return ctx_; }
  Dispatcher& dispatcher() { return dispatcher_; }
  const AppDescription& description() const { return description_; }

  // The front-end bridge's single entry.
  void dispatch(std::string name, nlohmann::json args, ReplyFn reply,
                std::string window = platform::shell::kMainWindow);

  // What a quit's teardown leaves tidy on disk, for an end of the process that runs no quit (the
  // update installer has taken over): the shell's files (the tray icon's) and the single-instance
  // socket. Callable from any thread; it waits for nothing, since the installer needs this
  // process gone. The network is the caller's to have put back already.
  void clean_up_before_exit();

 private:
  Application(platform::shell::Shell& shell, Services services, AppOptions options);
  void register_state_objects();
  void register_builtin_commands();
  bool handle_run_event(platform::shell::RunEvent event, std::optional<int> exit_code);

  AppOptions options_;
  base::Runtime runtime_;
  AppState state_;
  AppContext ctx_;
  Dispatcher dispatcher_;
  AppDescription description_;
  std::mutex instance_lock_;  // the clean-up before exit may come from any thread
  std::unique_ptr<InstanceListener> instance_;
  std::vector<std::jthread> threads_;
  bool setup_done_ = false;
};

}  // namespace app
