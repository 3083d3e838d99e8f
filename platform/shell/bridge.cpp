/*
 * Holds the text side of the bridge: checking page addresses, turning a request's address and body
 * into a command with arguments, turning a result into an answer, and queueing events. Apart from
 * PageEvents the functions keep no state. parse_ipc_request takes the command name from uri_path,
 * and events wait as ready JSON text from push until take joins them into one array.
 */
#include "platform/shell/bridge.h"

#include <fmt/core.h>

#include "base/json.h"
#include "base/url.h"

namespace platform::shell {
namespace {

// JSON text that is also a safe script literal: ASCII only, so U+2028 and U+2029 are escaped.
std::string script_literal(const nlohmann::json& value) {
  // Invalid UTF-8 becomes the replacement character instead of making dump throw.
  return value.dump(-1, ' ', true, nlohmann::json::error_handler_t::replace);
}

}  // namespace

bool is_app_origin_uri(std::string_view uri) {
  if (uri.substr(0, kAppOrigin.size()) != kAppOrigin) return false;
  const std::string_view rest = uri.substr(kAppOrigin.size());
  return rest.empty() || rest[0] == '/' || rest[0] == '?' || rest[0] == '#';
}

base::Result<std::string> app_page_uri(std::string_view relative) {
  if (is_app_origin_uri(relative)) return std::string(relative);
  // A colon ahead of the first / ? or # marks a scheme: https:x is refused, index.html?t=1:2 is
  // not. With none of those characters the search gives npos, so any colon counts.
  if (relative.find(':') != std::string_view::npos &&
      relative.find(':') < relative.find_first_of("/?#")) {
    return base::fail(fmt::format("window address `{}` is not a page of this application", relative));
  }
  // Two leading slashes would name a host, and URL parsers may read a backslash as a slash.
  if (relative.substr(0, 2) == "//" || relative.find('\\') != std::string_view::npos) {
    return base::fail(fmt::format("window address `{}` is not a page of this application", relative));
  }
  std::string uri(kAppOrigin);
  if (relative.empty() || relative[0] != '/') uri += '/';
  uri += relative;
  return uri;
}

std::string uri_path(std::string_view uri) {
  const auto scheme_end = uri.find("://");
  std::string_view rest = scheme_end == std::string_view::npos ? uri : uri.substr(scheme_end + 3);
  const auto slash = rest.find('/');
  rest = slash == std::string_view::npos ? std::string_view{} : rest.substr(slash);
  const auto end = rest.find_first_of("?#");
  if (end != std::string_view::npos) rest = rest.substr(0, end);
  return rest.empty() ? "/" : std::string(rest);
}

base::Result<IpcRequest> parse_ipc_request(std::string_view uri, std::string_view body) {
  // Decoded after the query is cut off, so an encoded ? stays part of the name.
  std::string command = base::percent_decode(uri_path(uri));
  while (!command.empty() && command.front() == '/') command.erase(0, 1);
  if (command.empty()) return base::fail("missing command name");
  if (body.size() > kMaxRequestBodyBytes) return base::fail("command arguments are too large");
  IpcRequest request{std::move(command), nlohmann::json::object()};
  if (body.find_first_not_of(" \t\r\n") == std::string_view::npos) return request;
  // Refused while reading, before anything walks the arguments: the dispatcher's checks and the
  // serialiser recurse, and a body nested tens of thousands deep would overflow the stack.
  struct TooDeep {};
  const auto bounded = [](int depth, nlohmann::json::parse_event_t event, nlohmann::json&) {
    const bool opens = event == nlohmann::json::parse_event_t::object_start ||
                       event == nlohmann::json::parse_event_t::array_start;
    // The outermost container opens at depth 0, so exactly kMaxDepth levels pass and the next one
    // throws.
    if (opens && depth >= base::json::kMaxDepth) throw TooDeep{};
    return true;
  };
  try {
    // With parse exceptions off, a syntax error yields a discarded value, tested below; TooDeep
    // still gets out of the callback.
    request.args = nlohmann::json::parse(body, bounded, false);
  } catch (const TooDeep&) {
    return base::fail(fmt::format("invalid arguments for command `{}`: nested deeper than {} levels", request.command,
                                  base::json::kMaxDepth));
  }
  if (request.args.is_discarded()) {
    return base::fail(fmt::format("invalid arguments for command `{}`: not JSON", request.command));
  }
  if (request.args.is_null()) request.args = nlohmann::json::object();
  return request;
}

IpcAnswer ipc_answer(const base::Result<nlohmann::json>& result) {
  if (result) {
    return {200, "application/json", result->dump(-1, ' ', false,
                                                  nlohmann::json::error_handler_t::replace)};
  }
  return {400, "text/plain;charset=utf-8", result.error().text};
}

std::optional<std::string> shell_grant(std::string_view command) {
  if (command.substr(0, kShellCommandPrefix.size()) != kShellCommandPrefix) return std::nullopt;
  return std::string(command.substr(kShellCommandPrefix.size()));
}

std::string identity_script(std::string_view label) {
  return fmt::format(
      "Object.defineProperty(window, {}, {{value: Object.freeze({{label: {}}}), "
      "writable: false, configurable: false}});",
      script_literal(std::string(kIdentityGlobal)), script_literal(std::string(label)));
}

std::size_t PageEvents::push(std::string_view event, const nlohmann::json& payload) {
  std::string text = nlohmann::json{{"event", event}, {"payload", payload}}.dump(
      -1, ' ', false, nlohmann::json::error_handler_t::replace);
  // An event too big on its own is the one dropped; the queue stays as it was.
  if (text.size() > limit_) return 1;
  std::size_t dropped = 0;
  // With a limit of 10 and texts of 4 and 5 bytes queued, a new one of 3 drops only the first: 5 +
  // 3 fits.
  while (!queued_.empty() && bytes_ + text.size() > limit_) {
    bytes_ -= queued_.front().size();
    queued_.pop_front();
    ++dropped;
  }
  bytes_ += text.size();
  queued_.push_back(std::move(text));
  return dropped;
}

std::string PageEvents::take() {
  std::string answer;
  answer.reserve(bytes_ + queued_.size() + 2);
  answer += '[';
  for (const auto& each : queued_) {
    if (answer.size() > 1) answer += ',';
    answer += each;
  }
  answer += ']';
  clear();
  return answer;
}

void PageEvents::clear() {
  queued_.clear();
  // Must fall to 0 with the queue, or push would later drop events for bytes no longer held.
  bytes_ = 0;
}

}  // namespace platform::shell
