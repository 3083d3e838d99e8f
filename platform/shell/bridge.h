#pragma once
// The script bridge between the page and the backend, written once and free of GTK: the
// application's origin, how a command request from the page is read and answered, and the
// scripts the shell runs in the page (window identity, event delivery).
//
// Contract with the page:
//   request   POST ipc://localhost/<command>   body: JSON object of arguments (empty body = {})
//   answer    200 + JSON value on success; 400 + the error text (text/plain) on failure
//   identity  window.__CORVANE__ = {label} is set before any page script runs, in the top frame
//             of the application's own origin only; its presence marks "inside the shell"
//   events    POST ipc://localhost/__events waits for the calling window's events: answered with
//             a JSON array of {event, payload} once there is one, and asked again by the page
//   built-in  commands named "shell.<component>.<command>" are the shell's own, checked against
//             the window permissions and served by the shell or its component's command group
//             (command_group.h); every other name goes to the program's dispatcher
//   channels  a component command's channel argument (a number the page chose) delivers the
//             event "shell.channel" {id, message} to the calling window alone
//   clicks    a click on a notification shown with shell.notification.notify {title, body, extra}
//             delivers the event "shell.notification.action-performed" with `extra` as payload
#include <cstddef>
#include <deque>
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "base/result.h"

namespace platform::shell {

inline constexpr std::string_view kAppScheme = "corvane";
inline constexpr std::string_view kAppOrigin = "corvane://localhost";
inline constexpr std::string_view kIpcScheme = "ipc";
inline constexpr std::string_view kIdentityGlobal = "__CORVANE__";
inline constexpr std::string_view kShellCommandPrefix = "shell.";
// Delivered to the window that showed a notification when the user clicks it; the payload is
// the `extra` value given to shell.notification.notify.
inline constexpr std::string_view kNotificationActionEvent = "shell.notification.action-performed";
inline constexpr std::size_t kMaxRequestBodyBytes = 64 * 1024 * 1024;

// Whether `uri` is a document of the application's own origin.
bool is_app_origin_uri(std::string_view uri);

// The address of a page of the application's own origin: "index.html?x=1" becomes
// "corvane://localhost/index.html?x=1". Anything naming another origin is refused.
base::Result<std::string> app_page_uri(std::string_view relative);

// The path of a request address without query or fragment: "corvane://localhost/a?b" -> "/a".
std::string uri_path(std::string_view uri);

struct IpcRequest {
  std::string command;
  nlohmann::json args;
};

// Reads a command request: the command from the address path, the arguments from the body.
base::Result<IpcRequest> parse_ipc_request(std::string_view uri, std::string_view body);

struct IpcAnswer {
  int status = 200;
  std::string content_type;
  std::string body;
};

IpcAnswer ipc_answer(const base::Result<nlohmann::json>& result);

// The grant a built-in command needs ("window.show" for "shell.window.show"), or none for the
// program's own commands.
std::optional<std::string> shell_grant(std::string_view command);

// Script that tells the page its window, run before the page's own scripts.
std::string identity_script(std::string_view label);

// The address path of the page's wait for its window's events.
inline constexpr std::string_view kEventWaitPath = "/__events";
inline constexpr std::size_t kMaxQueuedEventBytes = 16 * 1024 * 1024;

// The events on their way to one window's page, kept until the page's wait takes them. Events
// reach the page as answers to a request it made rather than as script the shell runs in it:
// WebKit answers each script run with its result, and reading results starts a JavaScript engine
// in the program's own process, some 6 MiB kept for as long as the program runs.
class PageEvents {
 public:
  explicit PageEvents(std::size_t limit_bytes = kMaxQueuedEventBytes) : limit_(limit_bytes) {}

  // Queues one event. Beyond the limit the oldest events make room, so a page that stops asking
  // cannot grow the program without end; answers how many events were dropped for it.
  std::size_t push(std::string_view event, const nlohmann::json& payload);
  bool empty() const { return queued_.empty(); }
  // The wait's answer: every queued event in the order they came, as a JSON array of
  // {"event", "payload"}; the queue is left empty.
  std::string take();
  void clear();

 private:
  std::deque<std::string> queued_;  // each event's JSON text
  std::size_t bytes_ = 0;
  std::size_t limit_;
};

}  // namespace platform::shell
