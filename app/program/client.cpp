// The desktop client's start-up and event loop (see client.h).
#include <glib-unix.h>

#include <cstdio>
#include <memory>
#include <optional>
#include <string>

#include <fmt/core.h>

#include "app/app.h"
#include "app/constants.h"
#include "app/program/client.h"
#include "app/program/services.h"
#include "base/process.h"
#include "operator/constants.h"
#include "platform/heap.h"
#include "platform/paths.h"
#include "platform/shell/gtk_shell.h"
#include "platform/system.h"
#include "platform/threads.h"
#include "ui/description/description.h"

namespace {

namespace fs = std::filesystem;
using platform::shell::GtkShell;

gboolean on_terminate(gpointer data) {
  // A termination signal asks for the same orderly quit as the tray, so the network is restored.
  static_cast<GtkShell*>(data)->request_exit(0);
  return G_SOURCE_CONTINUE;
}

[[noreturn]] void fatal(const std::string& text) {
  std::fprintf(stderr, "%s\n", text.c_str());
  std::fflush(stderr);
  std::_Exit(1);
}

}  // namespace

namespace program {

base::Result<Launch> read_launch(int argc, char** argv) {
  Launch launch;
  for (int i = 1; i < argc; ++i) {
    const std::string_view arg(argv[i]);
    if (arg == "--operator-origin") {
#ifdef CORVANE_ALLOW_AUTOMATION
      if (i + 1 >= argc || !std::string_view(argv[i + 1]).starts_with("https://")) {
        return base::fail("--operator-origin needs an https origin");
      }
      launch.operator_origin = argv[++i];
      continue;
#else
      return base::fail("the operator origin is fixed in this build");
#endif
    }
    if (arg == "--operator-certificate") {
#ifdef CORVANE_ALLOW_AUTOMATION
      if (i + 1 >= argc) return base::fail("--operator-certificate needs a file");
      launch.operator_certificate = argv[++i];
      continue;
#else
      return base::fail("the operator's certificate is fixed in this build");
#endif
    }
    if (arg != "--automation") continue;
#ifdef CORVANE_ALLOW_AUTOMATION
    launch.automation = true;
#else
    return base::fail("automation is not available in this build");
#endif
  }
  return launch;
}

int run_client(const ui::description::AssetTable& assets, CommandIntercept intercept, Launch launch) {
  platform::limit_heap_arenas();
  base::ignore_sigpipe();

  // The description is produced on a thread with a large stack, as the whole start-up expects.
  std::optional<base::Result<ui::description::AppDescription>> description;
  if (!platform::run_on_large_stack(app::kDescriptionThreadStackBytes, [&] {
        description = ui::description::build_description(assets);
      })) {
    fatal("unable to create thread with 8MiB stack");
  }
  if (!*description) fatal(fmt::format("desktop runtime failed: {}", description->error().text));
  const ui::description::AppDescription& desc = **description;

  auto paths = platform::System::paths(platform::process_env(), desc.identity.identifier);
  auto data_dir = paths->data_dir();
  auto cache_dir = paths->cache_dir();
  if (!data_dir || !cache_dir) {
    fatal(fmt::format("desktop runtime failed: {}", (!data_dir ? data_dir.error() : cache_dir.error()).text));
  }

  app::Application* application = nullptr;
  auto handler = [&application, &intercept](const std::string& name, nlohmann::json args, const std::string& label,
                                            platform::shell::CommandReply reply) {
    if (intercept && intercept(name, args, label, reply)) return;
    if (application == nullptr) return reply(base::fail(fmt::format("Command {} not found", name)));
    application->dispatch(name, std::move(args), std::move(reply), label);
  };
  platform::shell::GtkShellOptions shell_options;
  shell_options.data_dir = *data_dir / "webview";
  shell_options.cache_dir = *cache_dir;
  shell_options.automation = launch.automation;
  const std::shared_ptr<platform::LinkLauncher> links = platform::System(*paths).link_launcher();
  auto shell = GtkShell::create(desc, shell_options, handler,
                                [links](const std::string& url) { return links->open_https(url); });
  if (!shell) fatal(fmt::format("desktop runtime failed: {}", shell.error().text));
  if (launch.operator_certificate) {
    // The page's own connections to the operator (the support socket, images) reach the stand-in.
    const std::string origin = launch.operator_origin.value_or(std::string(op::kDefaultApiOrigin));
    const std::string authority = origin.substr(origin.find("://") + 3);
    if (auto trusted = (*shell)->allow_certificate_for_host(*launch.operator_certificate, authority.substr(0, authority.rfind(':')));
        !trusted) {
      fatal(fmt::format("desktop runtime failed: {}", trusted.error().text));
    }
  }

  program::ProgramServices services(*paths, desc.identity.product_name,
                                    program::OperatorTarget{launch.operator_origin.value_or(std::string(op::kDefaultApiOrigin)), std::nullopt});
  app::AppOptions options;
  options.describe = [&desc] {
    return app::AppDescription{desc.identity.identifier, desc.identity.product_name};
  };
  options.fatal = fatal;
  auto built = app::Application::build(**shell, services.view(), std::move(options));
  if (!built) fatal(fmt::format("desktop runtime failed: {}", built.error().text));
  if (built->handed_over) return 0;
  application = built->app.get();
  if (auto registered = services.register_commands(*application); !registered)
    fatal(fmt::format("desktop runtime failed: {}", registered.error().text));

  g_unix_signal_add(SIGTERM, on_terminate, shell->get());
  g_unix_signal_add(SIGINT, on_terminate, shell->get());
  return (*shell)->run();
}

}  // namespace program
