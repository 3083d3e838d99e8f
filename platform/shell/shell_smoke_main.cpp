// A small program that opens the desktop shell with a trivial command handler: "echo" answers its
// arguments, "report" prints them as one line "REPORT {json}" on standard output, "emit" sends an
// event to every window and "quit" ends the program. Tests drive it through a page; it also
// serves to look at the front end before the full program is wired.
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
      fmt::print("REPORT {}\n", args.dump());
      std::fflush(stdout);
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

  auto shell = GtkShell::create(*description, {data_dir, cache_dir, {}, {}, {}}, handler);
  if (!shell) {
    fmt::print(stderr, "desktop runtime failed: {}\n", shell.error().text);
    return 1;
  }
  shell_ptr = shell->get();
  if (!cert_file.empty()) {
    GError* error = nullptr;
    GTlsCertificate* cert = g_tls_certificate_new_from_file(cert_file.c_str(), &error);
    if (cert == nullptr) {
      fmt::print(stderr, "cannot read {}: {}\n", cert_file, error->message);
      g_error_free(error);
      return 1;
    }
    webkit_web_context_allow_tls_certificate_for_host((*shell)->web_context(), cert,
                                                      cert_host.c_str());
    g_object_unref(cert);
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
