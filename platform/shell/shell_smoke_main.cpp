// A small program that opens the desktop shell with a trivial command handler: "echo" answers its
// arguments, "report" prints them as one line "REPORT {json}" on standard output, "emit" sends an
// event to every window, "click" clicks the window showing `page` at `x`, `y` as a user would
// (a pointer event queued as the display server's are) and "quit" ends the program. A link the shell hands to the
// browser is reported as the step "link-opened". Tests drive it through a page; it also serves
// to look at the front end before the full program is wired.
//
//   corvane_shell_smoke [--data-dir D] [--cache-dir C] [--query Q] [--trust-cert PEM HOST]
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>

#include <fmt/core.h>
#include <glib-unix.h>
#include <webkit2/webkit2.h>

#include "platform/shell/gtk_shell.h"
#include "ui/description/description.h"
#include "ui/description/embedded_assets.h"

namespace {

namespace fs = std::filesystem;
using nlohmann::json;
using platform::shell::GtkShell;

fs::path env_dir(const char* name, const fs::path& fallback) {
  const char* value = std::getenv(name);
  return value != nullptr && value[0] != '\0' ? fs::path(value) : fallback;
}

void report(json line) {
  fmt::print("REPORT {}\n", line.dump());
  std::fflush(stdout);
}

// The web view of the window that shows `page`, or none.
GtkWidget* view_showing(const std::string& page) {
  GList* toplevels = gtk_window_list_toplevels();
  GtkWidget* found = nullptr;
  for (GList* it = toplevels; it != nullptr && found == nullptr; it = it->next) {
    if (!GTK_IS_BIN(it->data)) continue;
    GtkWidget* child = gtk_bin_get_child(GTK_BIN(it->data));
    if (child != nullptr && WEBKIT_IS_WEB_VIEW(child)) {
      const char* uri = webkit_web_view_get_uri(WEBKIT_WEB_VIEW(child));
      if (uri != nullptr && page == uri) found = child;
    }
  }
  g_list_free(toplevels);
  return found;
}

// Queues a pointer move and a click of the first button at `x`, `y` of the view, as the
// display server would deliver them.
void click_at(GtkWidget* view, int x, int y) {
  GdkWindow* window = gtk_widget_get_window(view);
  GdkDevice* pointer = gdk_seat_get_pointer(gdk_display_get_default_seat(gtk_widget_get_display(view)));
  int origin_x = 0, origin_y = 0;
  gdk_window_get_origin(window, &origin_x, &origin_y);
  GdkEvent* motion = gdk_event_new(GDK_MOTION_NOTIFY);
  motion->motion.window = GDK_WINDOW(g_object_ref(window));
  motion->motion.time = GDK_CURRENT_TIME;
  motion->motion.x = x;
  motion->motion.y = y;
  motion->motion.x_root = origin_x + x;
  motion->motion.y_root = origin_y + y;
  gdk_event_set_device(motion, pointer);
  gdk_event_put(motion);
  gdk_event_free(motion);
  for (GdkEventType type : {GDK_BUTTON_PRESS, GDK_BUTTON_RELEASE}) {
    GdkEvent* event = gdk_event_new(type);
    event->button.window = GDK_WINDOW(g_object_ref(window));
    event->button.time = GDK_CURRENT_TIME;
    event->button.x = x;
    event->button.y = y;
    event->button.x_root = origin_x + x;
    event->button.y_root = origin_y + y;
    event->button.button = 1;
    event->button.state = type == GDK_BUTTON_RELEASE ? GDK_BUTTON1_MASK : static_cast<GdkModifierType>(0);
    gdk_event_set_device(event, pointer);
    gdk_event_put(event);
    gdk_event_free(event);
  }
}

gboolean on_terminate(gpointer data) {
  static_cast<GtkShell*>(data)->request_exit(0);
  return G_SOURCE_CONTINUE;
}

}  // namespace

int main(int argc, char** argv) {
  const fs::path home = std::getenv("HOME") != nullptr ? std::getenv("HOME") : "/tmp";
  fs::path data_dir = env_dir("CORVANE_DATA_DIR", home / ".local/share/corvane-shell-smoke");
  fs::path cache_dir = env_dir("CORVANE_CACHE_DIR", home / ".cache/corvane-shell-smoke");
  std::string query;
  std::string cert_file, cert_host;
  for (int i = 1; i < argc; ++i) {
    const std::string arg = argv[i];
    if (arg == "--data-dir" && i + 1 < argc) data_dir = argv[++i];
    else if (arg == "--cache-dir" && i + 1 < argc) cache_dir = argv[++i];
    else if (arg == "--query" && i + 1 < argc) query = argv[++i];
    else if (arg == "--trust-cert" && i + 2 < argc) {
      cert_file = argv[++i];
      cert_host = argv[++i];
    } else {
      fmt::print(stderr, "unknown argument: {}\n", arg);
      return 2;
    }
  }

#ifdef CORVANE_SMOKE_FIXTURE
  const auto& assets = ui::description::fixture_assets();
#else
  const auto& assets = ui::description::web_assets();
#endif
  auto description = ui::description::build_description(assets);
  if (!description) {
    fmt::print(stderr, "the application description failed during creation: {}\n",
               description.error().text);
    return 101;
  }
  if (!query.empty()) description->windows.front().url += "?" + query;

  GtkShell* shell_ptr = nullptr;
  auto handler = [&shell_ptr](const std::string& name, json args, const std::string& label,
                              platform::shell::CommandReply reply) {
    if (name == "echo") return reply(base::Result<json>(std::move(args)));
    if (name == "report") {
      args["window"] = label;
      report(std::move(args));
      return reply(nullptr);
    }
    if (name == "click") {
      GtkWidget* view = view_showing(args.value("page", ""));
      if (view == nullptr) return reply(base::fail("no window shows that page"));
      click_at(view, args.value("x", 0), args.value("y", 0));
      return reply(nullptr);
    }
    if (name == "emit") {
      auto status = shell_ptr->emit(args.value("event", ""), args.value("payload", json()));
      if (!status) return reply(std::unexpected(status.error()));
      return reply(nullptr);
    }
    if (name == "quit") {
      shell_ptr->request_exit(0);
      return reply(nullptr);
    }
    reply(base::fail(fmt::format("Command {} not found", name)));
  };

  auto shell = GtkShell::create(*description, {data_dir, cache_dir, {}, {}, {}}, handler,
                                [](const std::string& url) -> base::Status {
                                  report({{"step", "link-opened"}, {"url", url}});
                                  return {};
                                });
  if (!shell) {
    fmt::print(stderr, "desktop runtime failed: {}\n", shell.error().text);
    return 1;
  }
  shell_ptr = shell->get();
  if (!cert_file.empty()) {
    if (auto trusted = (*shell)->allow_certificate_for_host(cert_file, cert_host); !trusted) {
      fmt::print(stderr, "cannot read {}: {}\n", cert_file, trusted.error().text);
      return 1;
    }
  }

  std::vector<platform::shell::MenuEntry> menu{
      {platform::shell::MenuEntry::Kind::kItem, "show", "显示", true, false, "", {}},
      {platform::shell::MenuEntry::Kind::kSeparator, "", "", true, false, "", {}},
      {platform::shell::MenuEntry::Kind::kItem, "quit", "退出", true, false, "CmdOrCtrl+Q", {}},
  };
  platform::shell::TrayIcon icon;
  icon.rgba.assign(static_cast<std::size_t>(icon.width * icon.height * 4), 0xc0);
  if (auto tray = (*shell)->tray_create(menu, icon, description->identity.product_name); !tray) {
    fmt::print(stderr, "tray: {}\n", tray.error().text);
  }
  (*shell)->on_menu([&shell_ptr](const std::string& id) {
    if (id == "quit") shell_ptr->request_exit(0);
    if (id == "show") (void)shell_ptr->window_show(platform::shell::kMainWindow);
  });
  (*shell)->on_run_event([](platform::shell::RunEvent event, std::optional<int>) {
    if (event == platform::shell::RunEvent::kReady) {
      fmt::print("READY\n");
      std::fflush(stdout);
    }
    return false;
  });
  g_unix_signal_add(SIGTERM, on_terminate, shell->get());
  g_unix_signal_add(SIGINT, on_terminate, shell->get());
  return (*shell)->run();
}
