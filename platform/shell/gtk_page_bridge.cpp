/*
 * Answers the web view's requests on two custom schemes: one serves the application's assets, the
 * other carries page commands and waits for events. A bridge request passes the caller and origin
 * check, the method check, the event-wait path, body reading and parsing, and then goes to the
 * shell's commands or to the application's handler. A command may be answered later, so its reply
 * holds a reference to the request and returns through post. Each window keeps at most one waiting
 * request beside its event queue.
 */
#include "platform/shell/gtk_shell_impl.h"

#include "platform/shell/bridge.h"
#include "platform/shell/page_router.h"

namespace platform::shell {
namespace {

// Set from kReportFirstAnswerVariable when a shell starts; the first answer clears it. A process
// flag rather than a member, so an answer that arrives as the shell goes reads no freed state.
std::atomic<bool> report_first_answer{false};

// Called after a command's answer went to the page.
void note_answered(const std::string& command) {
  // Reads and clears the flag in one step, so no two answers can both print the line.
  if (!report_first_answer.exchange(false)) return;
  fmt::print(stderr, "{}{}\n", kFirstAnswerLine, command);
  std::fflush(stderr);
}

// Answers one bridge request: status, headers and body. Must run on the UI thread.
void finish_request(WebKitURISchemeRequest* request, const IpcAnswer& answer, bool cors) {
  // The bytes are copied, since the web view may read the stream after the answer's own string is
  // gone.
  GBytes* bytes = g_bytes_new(answer.body.data(), answer.body.size());
  GInputStream* stream = g_memory_input_stream_new_from_bytes(bytes);
  WebKitURISchemeResponse* response =
      webkit_uri_scheme_response_new(stream, static_cast<gint64>(answer.body.size()));
  webkit_uri_scheme_response_set_status(response, static_cast<guint>(answer.status), nullptr);
  webkit_uri_scheme_response_set_content_type(response, answer.content_type.c_str());
  SoupMessageHeaders* headers = soup_message_headers_new(SOUP_MESSAGE_HEADERS_RESPONSE);
  soup_message_headers_append(headers, "Content-Type", answer.content_type.c_str());
  soup_message_headers_append(headers, "Cache-Control", "no-store");
  // Pages and commands use different schemes, so a page's fetch is cross-origin and can read the
  // answer only with this grant, which names the application's origin alone.
  if (cors) {
    const std::string origin(kAppOrigin);
    soup_message_headers_append(headers, "Access-Control-Allow-Origin", origin.c_str());
    soup_message_headers_append(headers, "Access-Control-Allow-Methods", "POST, OPTIONS");
    soup_message_headers_append(headers, "Access-Control-Allow-Headers", "Content-Type");
  }
  // The response takes ownership of the headers, which is why they are missing from the releases
  // at the end.
  webkit_uri_scheme_response_set_http_headers(response, headers);
  webkit_uri_scheme_request_finish_with_response(request, response);
  g_object_unref(response);
  g_object_unref(stream);
  g_bytes_unref(bytes);
}

// A request without a body yields an empty string and not an error; parse_ipc_request turns that
// into empty arguments. The stream is owned here, so each exit after the null check has to release
// it.
base::Result<std::string> read_body(WebKitURISchemeRequest* request) {
  GInputStream* stream = webkit_uri_scheme_request_get_http_body(request);
  if (stream == nullptr) return std::string();
  std::string body;
  char buffer[16384];
  while (true) {
    GError* error = nullptr;
    const gssize n = g_input_stream_read(stream, buffer, sizeof buffer, nullptr, &error);
    if (n < 0) {
      g_object_unref(stream);
      return base::fail(gerror_text(error, "cannot read the request body"));
    }
    if (n == 0) break;
    body.append(buffer, static_cast<std::size_t>(n));
    // Checked after each chunk, so reading stops at most one buffer, 16384 bytes, past the limit.
    // A body of exactly the limit is accepted.
    if (body.size() > kMaxRequestBodyBytes) {
      g_object_unref(stream);
      return base::fail("command arguments are too large");
    }
  }
  g_object_unref(stream);
  return body;
}

std::string header_value(WebKitURISchemeRequest* request, const char* name) {
  SoupMessageHeaders* headers = webkit_uri_scheme_request_get_http_headers(request);
  // Missing headers and a missing name both give an empty string, so a request without an Origin
  // simply fails the comparison in serve_ipc_request.
  if (headers == nullptr) return {};
  const char* value = soup_message_headers_get_one(headers, name);
  return value != nullptr ? value : "";
}

}  // namespace

// Only the variable's presence counts; even an empty value turns the report on.
void report_first_answer_from_environment() {
  if (g_getenv(kReportFirstAnswerVariable) != nullptr) report_first_answer = true;
}

void app_scheme_cb(WebKitURISchemeRequest* request, gpointer data) {
  static_cast<GtkShell::Impl*>(data)->serve_app_request(request);
}

void ipc_scheme_cb(WebKitURISchemeRequest* request, gpointer data) {
  static_cast<GtkShell::Impl*>(data)->serve_ipc_request(request);
}

// --- bridge ----------------------------------------------------------------------------------

void GtkShell::Impl::serve_app_request(WebKitURISchemeRequest* request) {
  const std::string uri = webkit_uri_scheme_request_get_uri(request);
  // Ends the request with an error in place of a response. The error still belongs to this code
  // after the call, so it is freed here.
  auto refuse = [&](const std::string& text) {
    GError* error = g_error_new_literal(G_IO_ERROR, G_IO_ERROR_NOT_FOUND, text.c_str());
    webkit_uri_scheme_request_finish_error(request, error);
    g_error_free(error);
  };
  if (!is_app_origin_uri(uri) || description.assets == nullptr) {
    refuse("asset not found: " + uri);
    return;
  }
  // Only the path selects the asset, so a query such as "?player=video" stays out of the lookup
  // and is left to the page.
  auto answer = ui::description::serve_asset(
      *description.assets, description.content_security_policy, uri_path(uri), nonce,
      [](std::string_view line) { fmt::print(stderr, "asset server: {}\n", line); });
  if (!answer) {
    fmt::print(stderr, "asset server: {}\n", answer.error().text);
    refuse(answer.error().text);
    return;
  }
  GBytes* bytes = g_bytes_new(answer->body.data(), answer->body.size());
  GInputStream* stream = g_memory_input_stream_new_from_bytes(bytes);
  WebKitURISchemeResponse* response =
      webkit_uri_scheme_response_new(stream, static_cast<gint64>(answer->body.size()));
  webkit_uri_scheme_response_set_status(response, 200, nullptr);
  // Content-Type goes into the header map as well: without it there, scripts are refused
  // under nosniff.
  webkit_uri_scheme_response_set_content_type(response, answer->header("Content-Type").c_str());
  SoupMessageHeaders* headers = soup_message_headers_new(SOUP_MESSAGE_HEADERS_RESPONSE);
  for (const auto& [name, value] : answer->headers) {
    soup_message_headers_append(headers, name.c_str(), value.c_str());
  }
  webkit_uri_scheme_response_set_http_headers(response, headers);
  webkit_uri_scheme_request_finish_with_response(request, response);
  g_object_unref(response);
  g_object_unref(stream);
  g_bytes_unref(bytes);
}

void GtkShell::Impl::serve_ipc_request(WebKitURISchemeRequest* request) {
  const std::string uri = webkit_uri_scheme_request_get_uri(request);
  const char* method_text = webkit_uri_scheme_request_get_http_method(request);
  const std::string method = method_text != nullptr ? method_text : "";
  WebKitWebView* view = webkit_uri_scheme_request_get_web_view(request);
  ShellWindow* caller = view != nullptr ? window_for_view(view) : nullptr;
  const char* page_uri = view != nullptr ? webkit_web_view_get_uri(view) : nullptr;
  // Only the application's own pages may call: the window must show a page of its origin and
  // the request must come from that origin. Other origins (a framed foreign page, a page the
  // window was led to) get an answer without the cross-origin grant, which their fetch cannot
  // read.
  const bool trusted = caller != nullptr && page_uri != nullptr && is_app_origin_uri(page_uri) &&
                       header_value(request, "Origin") == kAppOrigin;
  if (!trusted) {
    fmt::print(stderr, "bridge: refused {} {} from {}\n", method, uri,
               header_value(request, "Origin"));
    finish_request(request, {403, "text/plain;charset=utf-8", "not allowed from this page"}, false);
    return;
  }
  // A browser may ask with OPTIONS before it sends the real POST. The answer is just the
  // cross-origin grant with an empty body, and no command runs.
  if (method == "OPTIONS") {
    finish_request(request, {204, "text/plain;charset=utf-8", ""}, true);
    return;
  }
  if (method != "POST") {
    finish_request(request, {405, "text/plain;charset=utf-8", "commands are sent with POST"}, true);
    return;
  }
  // A wait for events is no command: it has no arguments to parse and may stay open for long, so
  // it leaves before the body is read.
  if (uri_path(uri) == kEventWaitPath) {
    hold_event_wait(*caller, request);
    return;
  }
  auto body = read_body(request);
  // From here on failures carry the cross-origin grant, so the page can read the error text.
  if (!body) {
    finish_request(request, ipc_answer(std::unexpected(body.error())), true);
    return;
  }
  auto parsed = parse_ipc_request(uri, *body);
  if (!parsed) {
    finish_request(request, ipc_answer(std::unexpected(parsed.error())), true);
    return;
  }
  // The command may be answered after this callback has returned, so the request needs its own
  // reference. The posted step below drops it once the request is finished.
  g_object_ref(request);
  // A std::function can be copied, so the flag is shared by all copies of the reply. The first
  // call wins; a second would otherwise finish the request and release its reference again.
  auto answered = std::make_shared<std::atomic<bool>>(false);
  CommandReply reply = [request, answered, command = parsed->command](base::Result<json> result) {
    if (answered->exchange(true)) return;
    // A reply may come from any thread, while finish_request has to run on the UI thread. The
    // closure captures neither this object nor the window, so a late answer does not depend on
    // either.
    post([request, command, result = std::move(result)] {
      finish_request(request, ipc_answer(result), true);
      g_object_unref(request);
      note_answered(command);
    });
  };
  // "shell.window.show" takes this branch with the grant "window.show". Names with the shell
  // prefix do not reach the application's handler, even when the command is refused or unknown.
  if (auto grant = shell_grant(parsed->command)) {
    const auto& identity = description.identity;
    serve_shell_command(description.permissions, owner->command_groups(), *owner, *owner,
                        {identity.version.text(), identity.product_name, identity.identifier}, caller->label, *grant,
                        std::move(parsed->args), std::move(reply));
    return;
  }
  if (!handler) {
    // Answered through the reply like any other result, because that is also what releases the
    // reference taken above.
    reply(base::fail("no command handler"));
    return;
  }
  handler(parsed->command, std::move(parsed->args), caller->label, std::move(reply));
}

void GtkShell::Impl::hold_event_wait(ShellWindow& w, WebKitURISchemeRequest* request) {
  // An earlier wait is answered first; overwriting the pointer would leave that request unfinished
  // and its reference held. Events already queued then answer the new wait at once, otherwise it
  // stays parked.
  release_event_wait(w);
  w.event_wait = WEBKIT_URI_SCHEME_REQUEST(g_object_ref(request));
  if (!w.events.empty()) answer_event_wait(w);
}

void GtkShell::Impl::answer_event_wait(ShellWindow& w) {
  // The slot is cleared before the request is finished, so the same request cannot be finished
  // twice. The null check has to come before take(), which would otherwise empty the queue with no
  // page to receive the events.
  WebKitURISchemeRequest* request = std::exchange(w.event_wait, nullptr);
  if (request == nullptr) return;
  finish_request(request, {200, "application/json", w.events.take()}, true);
  g_object_unref(request);
}

// Ends a wait without touching the queue, so queued events remain for the next one. The page sees
// "[]", the same text an empty queue gives, and needs no special case.
void GtkShell::Impl::release_event_wait(ShellWindow& w) {
  WebKitURISchemeRequest* request = std::exchange(w.event_wait, nullptr);
  if (request == nullptr) return;
  finish_request(request, {200, "application/json", "[]"}, true);
  g_object_unref(request);
}

}  // namespace platform::shell
