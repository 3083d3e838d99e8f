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
//   events    the shell calls window.__CORVANE_EVENT__(name, payload) in the page
//   built-in  commands named "shell.<component>.<command>" are the shell's own, checked against
//             the window permissions and served by the shell or its component's command group
//             (command_group.h); every other name goes to the program's dispatcher
//   channels  a component command's channel argument (a number the page chose) delivers the
//             event "shell.channel" {id, message} to the calling window alone
//   clicks    a click on a notification shown with shell.notification.notify {title, body, extra}
//             delivers the event "shell.notification.action-performed" with `extra` as payload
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
inline constexpr std::string_view kEventFunction = "__CORVANE_EVENT__";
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

// Script that delivers one event to the page.
std::string event_script(std::string_view event, const nlohmann::json& payload);

}  // namespace platform::shell
