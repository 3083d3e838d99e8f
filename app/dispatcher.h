#pragma once
// The command dispatcher: the one entry through which the front end reaches the backend.
//
// A known name takes over the invocation: a synchronous command reads its arguments and runs its
// body on the UI thread; an asynchronous one is moved into a task on the runtime, which reads the
// arguments, runs the body and answers. The reply is settled exactly once.
//
// Every command of the table answers from the start: until its subsystem registers a body, the
// command answers "command `{name}` is not available in this build", whatever was sent.
#include <functional>
#include <map>
#include <shared_mutex>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "app/command_args.h"
#include "app/command_table.h"
#include "base/result.h"
#include "base/runtime.h"
#include "platform/shell/shell.h"

namespace app {

// What a stray exception out of a body turns into.
inline constexpr const char* kCommandInternalErrorText = "internal error: the command failed unexpectedly";

using CommandResult = base::Result<nlohmann::json>;
using ReplyFn = std::function<void(CommandResult)>;
using SyncBody = std::function<CommandResult(CommandCall)>;
// The dispatcher keeps its own copy of an async body alive until the body's task ends, so a
// capturing lambda coroutine is safe here (it is not when called and dropped elsewhere).
using AsyncBody = std::function<base::Task<CommandResult>(CommandCall)>;

std::string not_available_text(std::string_view name);
std::string not_found_text(std::string_view name);

// Settles a reply once. One dropped unsettled (its task was discarded) rejects the call so the
// front end's promise never hangs.
class Reply {
 public:
  Reply(std::string name, ReplyFn fn) : name_(std::move(name)), fn_(std::move(fn)) {}
  Reply(Reply&& other) noexcept : name_(std::move(other.name_)), fn_(std::exchange(other.fn_, nullptr)) {}
  Reply& operator=(Reply&&) = delete;
  ~Reply();

  void settle(CommandResult result);

 private:
  std::string name_;
  ReplyFn fn_;
};

struct Invocation {
  std::string name;
  ArgumentBody body = nlohmann::json::object();
  std::string window = platform::shell::kMainWindow;
  ReplyFn reply;
};

class Dispatcher {
 public:
  Dispatcher(platform::shell::Shell& shell, base::Runtime& runtime);

  // Names whose body is still the "not available" one, in table order.
  std::vector<std::string_view> placeholders() const;

  // Answers false for a name outside the table, leaving the reply unsettled (the shell rejects
  // it with "Command {name} not found"); otherwise takes the invocation over and answers true.
  bool dispatch_command(Invocation invocation);

  // The front-end bridge's entry: as dispatch_command, but an unknown name is rejected here.
  void dispatch(std::string name, nlohmann::json args, ReplyFn reply,
                std::string window = platform::shell::kMainWindow);

 private:
  // Bodies come in through CommandRegistry (command_registry.h), which checks them against the
  // table when they are compiled.
  template <Registrar>
  friend class CommandRegistry;
  friend struct DispatcherTesting;

  // Sets a command's body and the readers of its record arguments. The command must exist and be
  // of that kind; registering happens while the application is built, before the front end can
  // call.
  void set_sync_body(std::string_view name, SyncBody body, const RowReaders& readers);
  void set_async_body(std::string_view name, AsyncBody body, const RowReaders& readers);

  struct Entry {
    SyncBody sync;
    AsyncBody async;
    RowReaders readers{};
    bool placeholder = true;
  };
  const Entry& entry(std::string_view name) const;
  Entry& entry_for_update(std::string_view name, CommandKind kind);

  platform::shell::Shell& shell_;
  base::Runtime& runtime_;
  mutable std::shared_mutex mutex_;
  std::map<std::string_view, Entry> entries_;
};

}  // namespace app
