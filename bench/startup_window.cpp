// startup_window: a bare GTK window with one web view, the baselines of the client's start-up
// (build/release/bench/startup_ratio runs it). Whichever page it shows, it writes the client's own
// diagnostic line to stderr once the page's first command has been answered, so both are timed
// the same way:
//   --blank  an empty page that sends one message through a script message handler and is
//            answered: what any window with a web view costs before it can talk to its program;
//   --page   the client's built front end from the embedded asset table, served at the client's
//            origin with its content security policy and its identity script, answering the
//            command bridge: what the front end costs in a window with nothing behind it.
// Without a GPU it draws as the client's shell does (platform/shell/software_rendering.h), so
// both pay the same for what a page costs the web view.
// SIGUSR2 (SIGUSR1 is JavaScriptCore's) hides the window, as the client's close button does, and
// it then writes "diagnostic: window hidden": what WebKit costs with the page in the tray. The
// window is hidden when its caller says, not at the first answer, so that it has shown and
// painted its page as the client's window has before it goes to the tray: WebKit keeps what
// painting took when a window is hidden.
#include <csignal>
#include <cstdio>
#include <cstring>
#include <string>
#include <string_view>
#include <vector>

#include <glib-unix.h>
#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include "platform/shell/bridge.h"
#include "platform/shell/software_rendering.h"
#include "ui/description/asset_server.h"
#include "ui/description/description.h"
#include "ui/description/embedded_assets.h"

namespace {

// The same line the client writes when asked with CORVANE_REPORT_FIRST_ANSWER.
constexpr std::string_view kFirstAnswerLine = "diagnostic: first command answered: ";
constexpr int kWidth = 1120;
constexpr int kHeight = 740;

bool reported = false;

gboolean on_hide_signal(gpointer window) {
  gtk_widget_hide(static_cast<GtkWidget*>(window));
  std::fprintf(stderr, "diagnostic: window hidden\n");
  std::fflush(stderr);
  return G_SOURCE_CONTINUE;
}

void report_answer(std::string_view command) {
  if (reported) return;
  reported = true;
  std::fprintf(stderr, "%.*s%.*s\n", static_cast<int>(kFirstAnswerLine.size()), kFirstAnswerLine.data(),
               static_cast<int>(command.size()), command.data());
  std::fflush(stderr);
}

// --- the blank page ----------------------------------------------------------------------------

constexpr const char* kBlankPage = R"(<!doctype html><html><head><meta charset="utf-8"></head><body><script>
window.webkit.messageHandlers.command.postMessage("ping").then(() => { document.body.dataset.answered = "1"; });
</script></body></html>)";

gboolean on_message(WebKitUserContentManager*, JSCValue* value, WebKitScriptMessageReply* reply, gpointer) {
  char* text = jsc_value_to_string(value);
  JSCValue* answer = jsc_value_new_string(jsc_value_get_context(value), "pong");
  webkit_script_message_reply_return_value(reply, answer);
  g_object_unref(answer);
  report_answer(text != nullptr ? text : "");
  g_free(text);
  return TRUE;
}

// --- the client's page -------------------------------------------------------------------------

struct Page {
  const ui::description::AppDescription* description = nullptr;
  ui::description::NonceSource nonce = ui::description::system_nonce_source();
};

void finish(WebKitURISchemeRequest* request, guint status, const std::string& type, const std::string& body,
            const std::vector<std::pair<std::string, std::string>>& extra) {
  GBytes* bytes = g_bytes_new(body.data(), body.size());
  GInputStream* stream = g_memory_input_stream_new_from_bytes(bytes);
  WebKitURISchemeResponse* response = webkit_uri_scheme_response_new(stream, static_cast<gint64>(body.size()));
  webkit_uri_scheme_response_set_status(response, status, nullptr);
  webkit_uri_scheme_response_set_content_type(response, type.c_str());
  SoupMessageHeaders* headers = soup_message_headers_new(SOUP_MESSAGE_HEADERS_RESPONSE);
  soup_message_headers_append(headers, "Content-Type", type.c_str());
  for (const auto& [name, value] : extra) soup_message_headers_append(headers, name.c_str(), value.c_str());
  webkit_uri_scheme_response_set_http_headers(response, headers);
  webkit_uri_scheme_request_finish_with_response(request, response);
  g_object_unref(response);
  g_object_unref(stream);
  g_bytes_unref(bytes);
}

void on_app_request(WebKitURISchemeRequest* request, gpointer data) {
  auto* page = static_cast<Page*>(data);
  const std::string uri = webkit_uri_scheme_request_get_uri(request);
  const std::string path = uri.substr(std::strlen("corvane://localhost"));
  auto answer = ui::description::serve_asset(*page->description->assets, page->description->content_security_policy,
                                             path.substr(0, path.find_first_of("?#")), page->nonce,
                                             [](std::string_view) {});
  if (!answer) {
    GError* error = g_error_new_literal(G_IO_ERROR, G_IO_ERROR_NOT_FOUND, answer.error().text.c_str());
    webkit_uri_scheme_request_finish_error(request, error);
    g_error_free(error);
    return;
  }
  std::vector<std::pair<std::string, std::string>> headers;
  for (const auto& header : answer->headers) {
    if (header.first != "Content-Type") headers.push_back(header);
  }
  finish(request, 200, answer->header("Content-Type"), answer->body, headers);
}

// Nothing stands behind the bridge: every command is answered at once with a failure, which the
// page reads as it reads any failed command. The page's wait for its window's events is held, as
// the client's shell holds it while no event comes, and is no command answered.
void on_ipc_request(WebKitURISchemeRequest* request, gpointer) {
  const std::vector<std::pair<std::string, std::string>> cors{{"Access-Control-Allow-Origin", "corvane://localhost"},
                                                              {"Access-Control-Allow-Methods", "POST, OPTIONS"},
                                                              {"Access-Control-Allow-Headers", "Content-Type"},
                                                              {"Cache-Control", "no-store"}};
  const char* method = webkit_uri_scheme_request_get_http_method(request);
  if (method != nullptr && std::strcmp(method, "OPTIONS") == 0) {
    finish(request, 204, "text/plain;charset=utf-8", "", cors);
    return;
  }
  const std::string uri = webkit_uri_scheme_request_get_uri(request);
  const std::string command = uri.substr(uri.rfind('/') + 1);
  if ("/" + command == platform::shell::kEventWaitPath) {
    static std::vector<GObject*> held;
    held.push_back(G_OBJECT(g_object_ref(request)));
    return;
  }
  finish(request, 400, "text/plain;charset=utf-8", "not available in a bare window", cors);
  report_answer(command);
}

}  // namespace

int main(int argc, char** argv) {
  const std::string_view mode = argc >= 2 ? argv[1] : "";
  if (argc != 2 || (mode != "--blank" && mode != "--page")) {
    std::fprintf(stderr, "usage: startup_window --blank | --page\n");
    return 2;
  }
  const bool software = platform::shell::renders_in_software();
  if (software) platform::shell::prepare_software_rendering();
  if (!gtk_init_check(&argc, &argv)) {
    std::fprintf(stderr, "startup_window: cannot open the display\n");
    return 1;
  }
  GtkWidget* window = gtk_window_new(GTK_WINDOW_TOPLEVEL);
  g_unix_signal_add(SIGUSR2, on_hide_signal, window);
  gtk_window_set_default_size(GTK_WINDOW(window), kWidth, kHeight);
  g_signal_connect(window, "destroy", G_CALLBACK(gtk_main_quit), nullptr);

  WebKitUserContentManager* content = webkit_user_content_manager_new();
  WebKitWebView* view = nullptr;
  Page page;
  ui::description::AppDescription description;
  if (mode == "--blank") {
    g_signal_connect(content, "script-message-with-reply-received::command", G_CALLBACK(on_message), nullptr);
    webkit_user_content_manager_register_script_message_handler_with_reply(content, "command", nullptr);
    view = WEBKIT_WEB_VIEW(g_object_new(WEBKIT_TYPE_WEB_VIEW, "user-content-manager", content, nullptr));
    if (software) platform::shell::apply_software_rendering(webkit_web_view_get_settings(view));
    webkit_web_view_load_html(view, kBlankPage, nullptr);
  } else {
    auto built = ui::description::build_description(ui::description::web_assets());
    if (!built) {
      std::fprintf(stderr, "startup_window: %s\n", built.error().text.c_str());
      return 1;
    }
    description = std::move(*built);
    page.description = &description;
    WebKitWebContext* context = webkit_web_context_get_default();
    WebKitSecurityManager* security = webkit_web_context_get_security_manager(context);
    for (const char* scheme : {"corvane", "ipc"}) {
      webkit_security_manager_register_uri_scheme_as_secure(security, scheme);
      webkit_security_manager_register_uri_scheme_as_cors_enabled(security, scheme);
    }
    webkit_web_context_register_uri_scheme(context, "corvane", on_app_request, &page, nullptr);
    webkit_web_context_register_uri_scheme(context, "ipc", on_ipc_request, nullptr, nullptr);
    const std::string allow = "corvane://localhost/*";
    const char* allow_list[] = {allow.c_str(), nullptr};
    WebKitUserScript* identity = webkit_user_script_new(
        "Object.defineProperty(window, \"__CORVANE__\", {value: Object.freeze({label: \"main\"}), "
        "writable: false, configurable: false});",
        WEBKIT_USER_CONTENT_INJECT_TOP_FRAME, WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_START, allow_list, nullptr);
    webkit_user_content_manager_add_script(content, identity);
    webkit_user_script_unref(identity);
    view = WEBKIT_WEB_VIEW(
        g_object_new(WEBKIT_TYPE_WEB_VIEW, "web-context", context, "user-content-manager", content, nullptr));
    const auto& main_window = description.windows.front();
    gtk_window_set_default_size(GTK_WINDOW(window), main_window.width, main_window.height);
    if (software) platform::shell::apply_software_rendering(webkit_web_view_get_settings(view));
    webkit_web_view_load_uri(view, ("corvane://localhost/" + main_window.url).c_str());
  }
  g_object_unref(content);
  gtk_container_add(GTK_CONTAINER(window), GTK_WIDGET(view));
  gtk_widget_show_all(window);
  gtk_main();
  return 0;
}
