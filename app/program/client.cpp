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
  const std::string origin = launch.operator_origin.value_or(std::string(op::kDefaultApiOrigin));
  if (launch.operator_certificate) {
    // The page's own connections to the operator (the support socket, images) reach the stand-in.
    const std::string authority = origin.substr(origin.find("://") + 3);
    if (auto trusted = (*shell)->allow_certificate_for_host(launch.operator_certificate->string(),
                                                            authority.substr(0, authority.rfind(':')));
        !trusted) {
      fatal(fmt::format("desktop runtime failed: {}", trusted.error().text));
    }
  }

  program::ProgramServices services(*paths, desc.identity.product_name, program::OperatorTarget{origin, launch.operator_ca});
  services.set_stand_in_addresses(program::StandInAddresses{launch.latency_check_url, launch.geoip_base});
  if (launch.updater_public_key) services.set_updater_public_key(*launch.updater_public_key);
  if (launch.update_connect_to) services.set_update_connect_to({*launch.update_connect_to});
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
