// corvane_test_bridge: the program's own services behind the page's command bridge on a loopback
// port, for running the real front end in a browser against the real backend.
//
//   corvane_test_bridge --root <dir> [--port <n>] [--operator-origin <https origin>]
//                       [--operator-ca <file>] [--autostart-dir <dir>] [--proxy-check-url <url>]
//                       [--updater-key-file <file>] [--update-host <name>] [--kernel-port <n>]
//
// With --autostart-dir, start at login is a real XDG autostart entry in that directory (as the
// desktop program keeps it) instead of the headless shell's flag. --proxy-check-url replaces the
// public connectivity check that the upstream proxy test fetches. --updater-key-file names a
// public-key file in base64 that verifies update packages instead of the build's key.
// --update-host names a host the update download reaches at the operator's address and port: a
// package is only fetched from a named host, and the operator stand-in answers on loopback.
// --kernel-port names the port a kernel configuration the page hands to core_start (or core_check,
// core_config_save) may listen on, in place of the client's own: the browser tests start kernels
// of their own beside other tests' clients.
// Everything the client keeps (data, cache, resources with the kernel stand-in, temporary,
// platform and runtime folders) lives under <dir>, which the caller creates and removes.
// --operator-ca names the operator stand-in's certificate authority, trusted as the local run's
// build trusts it. Prints "listening http://127.0.0.1:<port>" once it answers,
// and ends in order on SIGTERM or SIGINT.
//
// Besides the program's commands and the shell's, the bridge answers its own commands for tests:
//   test.choose_menu {id}        chooses a tray item as a user would ("" is a click on the icon)
//   test.open_streams {window}   how many event streams that window has open
//   test.notifications           the desktop notifications shown: {texts: ["title\nbody"],
//                                clicks: [{label, extra}] for those a page showed}
//   test.click_notification {index}  clicks the page notification at that index: its window
//                                hears the click with the notification's data
//   test.answer_open_dialogs {paths}  every later file-open dialog chooses these files (an empty
//                                list cancels it)
#include <signal.h>

#include <cctype>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "app/app.h"
#include "app/constants.h"
#include "app/exit.h"
#include "app/program/launch.h"
#include "app/program/services.h"
#include "app/program/testing/peer_limits.h"
#include "app/test_bridge/bridge_server.h"
#include "base/process.h"
#include "operator/constants.h"
#include "platform/constants.h"
#include "platform/heap.h"
#include "platform/paths.h"
#include "platform/shell/autostart.h"
#include "platform/shell/bridge.h"
#include "platform/shell/headless_shell.h"
#include "platform/system.h"
#include "transport/https_client.h"
#include "ui/description/description.h"
#include "ui/description/embedded_assets.h"

namespace {

namespace fs = std::filesystem;
using nlohmann::json;
using namespace std::chrono_literals;

constexpr auto kQuitLimit = 30s;

struct Arguments {
  fs::path root;
  std::uint16_t port = 0;
  std::string operator_origin = std::string(op::kDefaultApiOrigin);
  fs::path operator_ca;
  fs::path autostart_dir;
  std::string proxy_check_url;
  fs::path updater_key_file;
  std::string update_host;
  std::uint16_t kernel_port = 0;
};

[[noreturn]] void fail(const std::string& text) {
  std::fprintf(stderr, "corvane_test_bridge: %s\n", text.c_str());
  std::exit(2);
}

Arguments read_arguments(int argc, char** argv) {
  Arguments out;
  for (int i = 1; i < argc; ++i) {
    const std::string name = argv[i];
    if (i + 1 >= argc) fail(fmt::format("{} needs a value", name));
    const std::string value = argv[++i];
    if (name == "--root") {
      out.root = value;
    } else if (name == "--port") {
      out.port = static_cast<std::uint16_t>(std::stoi(value));
    } else if (name == "--operator-origin") {
      out.operator_origin = value;
    } else if (name == "--operator-ca") {
      out.operator_ca = value;
    } else if (name == "--autostart-dir") {
      out.autostart_dir = value;
    } else if (name == "--proxy-check-url") {
      out.proxy_check_url = value;
    } else if (name == "--updater-key-file") {
      out.updater_key_file = value;
    } else if (name == "--update-host") {
      out.update_host = value;
    } else if (name == "--kernel-port") {
      out.kernel_port = static_cast<std::uint16_t>(std::stoi(value));
    } else {
      fail(fmt::format("unknown argument {}", name));
    }
  }
  if (out.root.empty() || !out.root.is_absolute()) fail("--root <absolute directory> is required");
  if (!out.autostart_dir.empty() && !out.autostart_dir.is_absolute()) fail("--autostart-dir must be absolute");
  return out;
}

// The client's folders under the root, owner-only, with the kernel stand-in and the background
// service's stand-ins installed where an installation keeps them. The folders go into this
// process's environment, before any thread or program starts: the installer, the service and the
// system programs the client starts find the machine's state and the pipes there, as they do
// beside the desktop program, instead of in the user's own folders.
void install_folders(const fs::path& root) {
  const std::vector<std::pair<std::string, std::string>> dirs = {
      {platform::kEnvDataDir, "data"},         {platform::kEnvCacheDir, "cache"},
      {platform::kEnvResourcesDir, "resources"}, {platform::kEnvTempDir, "tmp"},
      {platform::kEnvPlatformDir, "platform"}, {platform::kEnvRuntimeDir, "runtime"}};
  for (const auto& [name, dir] : dirs) {
    fs::create_directories(root / dir);
    fs::permissions(root / dir, fs::perms::owner_all, fs::perm_options::replace);
    if (::setenv(name.c_str(), (root / dir).c_str(), 1) != 0) fail(fmt::format("cannot set {}", name));
  }
  const fs::path kernel = root / "resources" / "cores" / "pelk.exe";
  fs::create_directories(kernel.parent_path());
  std::error_code ec;
  fs::copy_file(PELK_BINARY, kernel, fs::copy_options::overwrite_existing, ec);
  if (ec) fail(fmt::format("cannot install the kernel stand-in {}: {}", PELK_BINARY, ec.message()));
  // The background service's components ship beside the kernel as in an installation: without
  // them the client cannot tell an absent service from a broken one and refuses to connect.
  const fs::path components = root / "resources" / "windows-tun";
  fs::create_directories(components);
  for (const auto& entry : fs::directory_iterator(CORVANE_COMPONENT_DIR, ec)) {
    fs::copy_file(entry.path(), components / entry.path().filename(), fs::copy_options::overwrite_existing, ec);
    if (ec) fail(fmt::format("cannot install {}: {}", entry.path().string(), ec.message()));
  }
  if (ec) fail(fmt::format("cannot read the service components in {}: {}", CORVANE_COMPONENT_DIR, ec.message()));
}

}  // namespace

int main(int argc, char** argv) {
  platform::limit_heap_arenas();
  base::ignore_sigpipe();
  const Arguments args = read_arguments(argc, argv);
  // The signals are taken by sigwait below; every thread started from here on inherits the mask.
  sigset_t quit_signals;
  sigemptyset(&quit_signals);
  sigaddset(&quit_signals, SIGTERM);
  sigaddset(&quit_signals, SIGINT);
  pthread_sigmask(SIG_BLOCK, &quit_signals, nullptr);

  // The program's description stands for identity and window permissions; its pages are the
  // browser's, so the small fixture table is enough.
  auto description = ui::description::build_description(ui::description::fixture_assets());
  if (!description) fail(description.error().text);
  const ui::description::AppDescription& desc = *description;

  install_folders(args.root);
  auto paths = platform::System::paths(platform::process_env(), desc.identity.identifier);
  platform::shell::HeadlessShell shell(
      {platform::shell::kMainWindow},
      {desc.identity.version.text(), desc.identity.product_name, desc.identity.identifier});
  // The pages run in a browser on one ordinary display; the support windows are placed on it.
  shell.set_monitors({platform::shell::Monitor{"test-display", 0, 0, 1920, 1080, 1}});
  std::optional<platform::shell::Autostart> autostart;
  if (!args.autostart_dir.empty()) {
    std::error_code ec;
    const std::string self = fs::read_symlink("/proc/self/exe", ec).string();
    autostart.emplace(args.autostart_dir, desc.identity.identifier, self, desc.identity.product_name);
    shell.use_autostart_store({[&autostart] { return autostart->is_enabled(); },
                               [&autostart](bool enabled) { return enabled ? autostart->enable() : autostart->disable(); }});
  }
  std::optional<fs::path> trust;
  if (!args.operator_ca.empty()) {
    auto read = transport::read_trust_file(fs::absolute(args.operator_ca));
    if (!read) fail(read.error().text);
    trust = *read;
  }
  program::ProgramServices services(*paths, desc.identity.product_name, program::OperatorTarget{args.operator_origin, trust});
  if (!args.proxy_check_url.empty()) services.set_proxy_check_url(args.proxy_check_url);
  if (!args.updater_key_file.empty()) {
    auto key = program::read_updater_key_file(args.updater_key_file);
    if (!key) fail(key.error().text);
    services.set_updater_public_key(*key);
  }
  if (!args.update_host.empty()) {
    auto connect_to = program::update_connect_to(args.update_host, args.operator_origin);
    if (!connect_to) fail(connect_to.error().text);
    services.set_update_connect_to({*connect_to});
  }
  if (args.kernel_port != 0) services.set_page_config_port(args.kernel_port);
  // The bridge runs only against stand-ins on this machine, which answer unless a test stops them.
  services.set_peer_limits(program::testing::local_peer_limits());
  std::ostringstream early_errors;
  app::AppOptions options;
  options.describe = [&desc] { return app::AppDescription{desc.identity.identifier, desc.identity.product_name}; };
  options.fatal = [](const std::string& text) { fail(text); };
  auto built = app::Application::build(shell, services.view(), std::move(options));
  if (!built) fail(built.error().text);
  if (built->handed_over) fail("another client runs on this root");
  app::Application& application = *built->app;
  if (auto registered = services.register_commands(application); !registered) fail(registered.error().text);

  std::unique_ptr<test_bridge::BridgeServer> server;
  auto handle = [&](std::string name, json call_args, std::string label, test_bridge::Reply reply) {
    if (name == "test.choose_menu") {
      const std::string id = call_args.value("id", "");
      shell.choose_menu(id);
      return reply(json(nullptr));
    }
    if (name == "test.answer_open_dialogs") {
      std::vector<std::string> files;
      for (const auto& path : call_args.value("paths", json::array())) {
        if (!path.is_string()) return reply(base::fail("paths are texts"));
        files.push_back(path.get<std::string>());
      }
      shell.answer_open_dialogs([chosen = std::move(files)](const platform::shell::DialogOptions&) -> base::Result<std::vector<std::string>> { return chosen; });
      return reply(json(nullptr));
    }
    // What the page last put on the clipboard through the shell.
    if (name == "test.clipboard") return reply(json(shell.clipboard()));
    if (name == "test.open_streams") {
      return reply(json(server->open_streams(call_args.value("window", std::string(test_bridge::kCallerLabel)))));
    }
    if (name == "test.notifications") {
      json clicks = json::array();
      for (const auto& [window, extra] : shell.notification_clicks()) clicks.push_back({{"label", window}, {"extra", extra}});
      return reply(json{{"texts", shell.notifications()}, {"clicks", std::move(clicks)}});
    }
    if (name == "test.click_notification") {
      const auto clicks = shell.notification_clicks();
      const auto index = call_args.value("index", std::size_t{0});
      if (index >= clicks.size()) return reply(base::fail("no such notification"));
      server->publish(clicks[index].first, std::string(platform::shell::kNotificationActionEvent), clicks[index].second);
      return reply(json(nullptr));
    }
    if (auto grant = platform::shell::shell_grant(name)) {
      return shell.page_command(desc.permissions, label, *grant, std::move(call_args), std::move(reply));
    }
    application.dispatch(name, std::move(call_args), std::move(reply), label);
  };
  auto started = test_bridge::BridgeServer::start(args.port, handle);
  if (!started) fail(started.error().text);
  server = std::move(*started);
  shell.on_emitted([&server](const platform::shell::HeadlessShell::Emitted& emitted) {
    server->publish(emitted.target, emitted.event, emitted.payload);
  });
  // Setup runs on the loop's first ready event, as in the program.
  shell.fire_run_event(platform::shell::RunEvent::kReady);

  std::printf("listening http://127.0.0.1:%u\n", static_cast<unsigned>(server->port()));
  std::fflush(stdout);

  int signal = 0;
  sigwait(&quit_signals, &signal);
  server->stop();
  app::start_quit_app(application.context());
  const auto code = shell.wait_for_exit(kQuitLimit);
  shell.on_emitted({});
  shell.drain();
  built->app.reset();
  if (!code) {
    std::fprintf(stderr, "corvane_test_bridge: the client did not finish its exit in time\n");
    return 1;
  }
  return 0;
}
