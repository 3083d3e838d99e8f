#include "app/program/services.h"

#include <fmt/format.h>

#include "app/commands_network.h"
#include "app/commands_engine.h"
#include "app/commands_shell.h"
#include "operator/request_pipeline.h"
#include "app/state_objects.h"
#include "network/constants.h"
#include "lines/subscriptions.h"
#include "operator/constants.h"
#include "operator/http_client.h"
#include "operator/startup_migration.h"

namespace program {

base::Status StoreMigration::load_private_cache_dir(const std::filesystem::path& dir) {
  return op::migrate_private_cache_folder(dir);
}

base::Status StoreMigration::read_private_cache(const std::filesystem::path& file) {
  return op::migrate_private_cache_file(file);
}

app::Services ProgramServices::view() {
  return app::Services{paths_, engine_, data_root_, network_, lines_, account_, desktop_};
}

ProgramServices::ProgramServices(const platform::Paths& paths, std::optional<std::string> product_name)
    : paths_(paths),
      desktop_(kernel_status_, proxy_restore_,
               app::TrayDesktopOptions{app::TrayOptions{std::move(product_name), std::nullopt}}) {}

base::Status LateLines::load_connection_policy() {
  if (account == nullptr) return base::fail("连接策略尚未加载，请稍后重试");
  return account->load_connection_policy();
}

base::Status LateProxyRestore::release_system_proxy() {
  if (proxy == nullptr) return {};
  return proxy->release();
}

base::Task<void> LateNetwork::run_proxy_guard() {
  if (bound) co_await bound->run_proxy_guard();
}

void ProgramServices::register_commands(app::Application& application) {
  wire_network(application);
  lines_deps_ = std::make_unique<app::LinesCommandDeps>(app::LinesCommandDeps{
      paths_, application.context().runtime, current_line_,
      lines::subscription_refresh_address(op::kDefaultApiOrigin)});
  app::register_lines_commands(application.dispatcher(), *lines_deps_);
  wire_engine(application);
  wire_account(application);
  if (programs_) {
    const platform::Paths& paths = paths_;
    app::register_shell_commands(application.dispatcher(), application.context(),
                                 app::ShellCommandDeps{application.description(), *programs_,
                                                       [&paths] { return app::kernel_executable_path(paths); }});
  }
}

void ProgramServices::wire_account(app::Application& application) {
  if (!programs_) return;
  app::AppContext& ctx = application.context();
  links_ = platform::make_link_launcher();
  app::AccountSubsystemOptions account_options;
  // The local run's and the end-to-end tests' way to trust the operator stand-in; unset otherwise.
  auto trust = op::read_test_trust_setting(platform::process_env()(op::kTestTrustSetting));
  if (!trust) {
    ctx.err << trust.error().text << "\n";
  } else if (*trust) {
    account_options.adjust_client = [file = **trust](op::HttpClientSettings& s) { s.test_trust_file = file; };
  }
  account_subsystem_ = std::make_unique<app::AccountSubsystem>(paths_, ctx.state.get<app::Account>(), *programs_,
                                                               app::AccountNeighbours{}, std::move(account_options));
  lines_.account = account_subsystem_.get();
  app::register_account_commands(application.dispatcher(),
                                 app::AccountCommandDeps{ctx.runtime, ctx.state.get<app::ConnectionGate>(),
                                                         *account_subsystem_, *links_});
}

void ProgramServices::wire_engine(app::Application& application) {
  app::AppContext& ctx = application.context();
  app::Account& account = ctx.state.get<app::Account>();
  app::register_engine_commands(
      application.dispatcher(),
      app::EngineCommandDeps{ctx.runtime, ctx.state.get<engine::Runtime>(), ctx.state.get<tun_service::Runtime>(),
                             paths_, [&account] {
                               std::shared_lock lock(account.session_token_lock);
                               return op::require_session(false, account.session_token);
                             }});
}

void ProgramServices::wire_network(app::Application& application) {
  app::AppContext& ctx = application.context();
  auto state_dir = paths_.platform_state_dir();
  auto programs_dir = platform::default_system_programs_dir();
  if (!state_dir || !programs_dir) {
    ctx.err << fmt::format("系统代理不可用：{}\n", (!state_dir ? state_dir.error() : programs_dir.error()).text);
    return;
  }
  registry_ = platform::make_file_registry(*state_dir / "registry");
  programs_ = platform::make_system_programs(*programs_dir);
  auto& guard = *ctx.state.get<proxy_guard::Runtime>().shared;
  // No kernel can run in this build yet, so the proxy is never taken over for one.
  kernel_view_ = std::make_unique<network::EngineKernelView>(
      ctx.state.get<engine::Runtime>(),
      network::EngineKernelView::Probes{[] { return false; }, [] { return false; }, network::kLocalProxyPort});
  system_proxy_ = std::make_unique<network::SystemProxy>(*registry_, paths_, ctx.state.get<app::ProxyRuntime>(),
                                                         guard, *kernel_view_);
  proxy_restore_.proxy = system_proxy_.get();
  app::register_network_commands(application.dispatcher(),
                                 app::NetworkCommandDeps{ctx.runtime, *system_proxy_, guard, [] {
                                                           return base::Status{};
                                                         }});
  platform::shell::Shell& shell = ctx.shell;
  network_.bound = std::make_unique<app::ProxyGuardService>(network::GuardTaskDeps{
      ctx.runtime, guard, ctx.state.get<app::ConnectionGate>(), ctx.state.get<app::Lifecycle>(), *system_proxy_,
      *programs_, [] { return base::Result<bool>(false); },
      [&shell](const std::string& event, const nlohmann::json& payload) { (void)shell.emit(event, payload); }});
}

}  // namespace program
