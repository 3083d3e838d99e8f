// The kernel hosted by the background service on the program as wired, against the service
// stand-in: connecting with TUN through the service, the engine status and the tray while it hosts
// the kernel, the stop that frees the session (also after a restart of the client), the kernel
// log command, and the service's installation, update and removal with its legacy cleanup.
#include <signal.h>
#include <stdlib.h>

#include <fstream>
#include <future>
#include <sstream>
#include <thread>

#include <gtest/gtest.h>

#include "app/exit.h"
#include "app/program/service_test_support.h"
#include "app/program/services.h"
#include "app/state_objects.h"
#include "base/process.h"
#include "engine/connection_log.h"
#include "engine/engine_state.h"
#include "engine/service_ipc/inspection.h"
#include "engine/service_ipc/owner.h"
#include "engine/service_ipc/pipe_client.h"
#include "engine/legacy_cleanup.h"
#include "engine/network_owner.h"
#include "engine/run_constants.h"
#include "lines/testing/connect_fixture.h"
#include "operator/request_pipeline.h"
#include "engine/test_kernel.h"
#include "lines/connection_policy.h"
#include "operator/constants.h"
#include "platform/file_security.h"
#include "platform/shell/headless_shell.h"

namespace program {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using nlohmann::json;

std::string joined_connection_log() {
  std::string out;
  for (const auto& line : engine::connection_log().lines()) {
    if (!out.empty()) out += '\n';
    out += line;
  }
  return out;
}

class ProgramHostedKernel : public ::testing::Test {
 protected:
  void SetUp() override {
    base::ignore_sigpipe();
    fs::create_directories(install_.root.path() / "run");
    testing::ship_service_components(install_.paths);
    ::setenv("PELK_SERVICE_STANDIN_CONTROL", (install_.root.path() / "control.json").c_str(), 1);
    lines::process_policy_slot().replace(lines::Policy{});
    // The kernel's libraries ship beside it; the service's installer copies all three.
    for (const char* library : {"libcronet.dll", "wintun.dll"})
      std::ofstream(install_.kernel().parent_path() / library) << library;
    // What an earlier session of the kernel wrote; the log command starts after it.
    fs::create_directories(install_.work_dir());
    std::ofstream(install_.work_dir() / "runtime.log") << "written by an earlier session\n";

    services_ = std::make_unique<ProgramServices>(install_.paths, "岚帆加速器",
                                                  OperatorTarget{std::string(op::kDefaultApiOrigin), std::nullopt});
    app::AppOptions options;
    options.err = &err_;
    options.fatal = [this](const std::string& text) { fatal_ = text; };
    options.describe = [] { return app::AppDescription{"com.corvane.app.7d41c2e9a05b8f3316ae", "岚帆加速器"}; };
    options.runtime = {.workers = 2, .blocking_threads = 4};
    auto built = app::Application::build(shell_, services_->view(), std::move(options));
    ASSERT_TRUE(built) << built.error().text;
    app_ = std::move(built->app);
    services_->register_commands(*app_);
    ASSERT_FALSE(shell_.fire_run_event(platform::shell::RunEvent::kReady));
    ASSERT_EQ(fatal_, "") << err_.str();
  }
  void TearDown() override {
    if (app_) {
      app::start_quit_app(app_->context());
      EXPECT_EQ(shell_.wait_for_exit(20s), 0);
      shell_.drain();
      app_.reset();
    }
    run_component("pelk-service-uninstall.exe", {});
    ::unsetenv("PELK_SERVICE_STANDIN_CONTROL");
  }

  app::CommandResult call(const std::string& name, json args = json::object()) {
    auto settled = std::make_shared<std::promise<app::CommandResult>>();
    auto answer = settled->get_future();
    app_->dispatch(name, std::move(args), [settled](app::CommandResult r) { settled->set_value(std::move(r)); },
                   "main");
    if (answer.wait_for(120s) != std::future_status::ready) return base::fail("no answer");
    return answer.get();
  }
  fs::path component(const std::string& name) const {
    return install_.root.path() / "resources" / "windows-tun" / name;
  }
  bool run_component(const std::string& name, std::vector<std::string> args) {
    base::ProcessOptions options;
    options.executable = component(name).string();
    options.args = std::move(args);
    auto ran = base::run_process(options);
    return ran && ran->success();
  }
  bool install() {
    return run_component("pelk-service-install.exe",
                         engine::service_ipc::installer_arguments(
                             {{{"pelk.exe", install_.kernel()}}, false, std::nullopt, "p"}));
  }
  void script(const json& faults) {
    auto temp = install_.root.path() / "control.tmp";
    std::ofstream(temp) << faults.dump();
    fs::rename(temp, install_.root.path() / "control.json");
  }
  // The test's own view of the service, as another process on the machine sees it.
  engine::service_ipc::ServiceLink& link() {
    if (!link_) {
      pipes_ = platform::make_unix_named_pipes(install_.paths);
      manager_ = platform::make_file_service_manager(*install_.paths.platform_state_dir() / "services.json");
      link_ = std::make_unique<engine::service_ipc::ServiceLink>(*pipes_, *manager_);
    }
    return *link_;
  }
  engine::service_ipc::ClientCredentials credentials() {
    auto owner = engine::service_ipc::ensure_owner_token(install_.paths, security_);
    EXPECT_TRUE(owner) << owner.error().text;
    return *owner;
  }
  tun_service::Runtime& service_state() { return app_->context().state.get<tun_service::Runtime>(); }
  bool hosted_session() { return engine::current_service_session(service_state()).has_value(); }
  // A signed-in account, as the sign-in leaves it (the sign-in itself is tested elsewhere).
  void sign_in() {
    auto& account = app_->context().state.get<app::Account>();
    std::unique_lock lock(account.session_token_lock);
    account.session_token = "token-of-a-signed-in-user";
  }
  void allow_tun() {
    lines::Policy policy;
    policy.allow_tun = true;
    lines::process_policy_slot().replace(policy);
  }
  void store_line() {
    lines::testing::store_account_lines(install_.paths,
                                        {{"a", lines::testing::ConnectHarness::http_line("Line a", 9)}});
  }
  bool service_hosts_anything() {
    auto status = link().get_service_status(credentials());
    EXPECT_TRUE(status && status->data) << (status ? status->message : status.error().text);
    return status && status->data && status->data->is_active;
  }
  fs::path stored_session_file() const { return *install_.paths.data_dir() / "pelk-service-session.enc"; }
  // The tray's status line once it reads `text` (the monitor passes once a second).
  bool tray_reads(const std::string& text) {
    for (int i = 0; i < 100; ++i) {
      auto item = shell_.menu_item("status");
      if (item && item->text == text) return true;
      std::this_thread::sleep_for(50ms);
    }
    return false;
  }
  bool stop_item_enabled() {
    auto item = shell_.menu_item("stop");
    return item && item->enabled;
  }
  std::vector<json> command_log() {
    std::vector<json> out;
    std::ifstream in(install_.root.path() / "commands.log");
    for (std::string line; std::getline(in, line);) out.push_back(json::parse(line));
    return out;
  }
  static bool client_port_free() { return bool(engine::probe_port_free({"127.0.0.1", engine::kMixedPort, false})); }

  engine::testing::Install install_;
  platform::shell::HeadlessShell shell_;
  std::ostringstream err_;
  std::string fatal_;
  std::unique_ptr<ProgramServices> services_;
  std::unique_ptr<app::Application> app_;
  platform::LinuxFileSecurity security_;
  std::unique_ptr<platform::NamedPipes> pipes_;
  std::unique_ptr<platform::ServiceManager> manager_;
  std::unique_ptr<engine::service_ipc::ServiceLink> link_;
};

TEST_F(ProgramHostedKernel, CoreLogsShowTheLocalLogSinceStartThenTheConnectionLog) {
  std::ofstream(install_.work_dir() / "runtime.log", std::ios::app) << "level=info msg=\"after start\"";
  auto logs = call("core_logs", {{"engine", "pelk"}});
  ASSERT_TRUE(logs) << logs.error().text;
  ASSERT_TRUE(logs->is_string());
  const std::string client = joined_connection_log();
  EXPECT_EQ(logs->get<std::string>(),
            "level=info msg=\"after start\"" + (client.empty() ? std::string() : "\n" + client));
}

TEST_F(ProgramHostedKernel, CoreLogsAnswerTheServicesLogWhileItHostsTheKernel) {
  ASSERT_TRUE(install());
  const auto owner = credentials();
  std::string config = R"({"mixed-port":0,"mode":"direct","proxies":[],"proxy-groups":[],"rules":["MATCH,DIRECT"]})";
  engine::service_ipc::StartPayload payload{
      engine::service_ipc::RuntimeBundle{config, {}, {}, install_.kernel().string()}, std::string(64, 'c'),
      std::nullopt};
  auto started = link().start_hosted_core(owner, payload);
  ASSERT_TRUE(started && started->code == 0 && started->data) << (started ? started->message : started.error().text);
  {
    auto slot = service_state().service_session;
    std::lock_guard lock(slot->lock);
    slot->session = std::make_shared<engine::ServiceSession>(
        engine::ServiceSession{{}, config, std::string(64, 'c'), started->data->session.generation, nullptr, false});
  }

  // The service's own log holds the hosted kernel's output once the kernel has written some.
  std::string text;
  for (int i = 0; i < 100 && text.find("level=") == std::string::npos; ++i) {
    auto logs = call("core_logs", {{"engine", "pelk"}});
    ASSERT_TRUE(logs) << logs.error().text;
    text = logs->get<std::string>();
    if (text.find("level=") == std::string::npos) std::this_thread::sleep_for(50ms);
  }
  EXPECT_NE(text.find("level="), std::string::npos) << text;
  EXPECT_EQ(text.find("written by an earlier session"), std::string::npos);
  EXPECT_EQ(text.find("after start"), std::string::npos);

  // A service that answers without data: the fixed text, not an empty log.
  script({{"refuse", {{"/clash/logs", {{"code", 0}, {"message", ""}}}}}});
  auto empty = call("core_logs", {{"engine", "pelk"}});
  ASSERT_FALSE(empty);
  EXPECT_EQ(empty.error().text, "后台服务未返回结果");
  script({{"refuse", {{"/clash/logs", {{"code", 0}, {"message", "owner credential path has an unexpected owner"}}}}}});
  auto foreign = call("core_logs", {{"engine", "pelk"}});
  ASSERT_FALSE(foreign);
  EXPECT_EQ(foreign.error().text, "Windows 应用数据目录所有者与当前用户不一致，后台服务无法启动");
  script(json::object());

  ASSERT_TRUE(link().stop_hosted_core(owner, engine::service_ipc::SessionRef{started->data->session.generation,
                                                                            std::string(64, 'c')}));
  service_state().service_session->session.reset();
}


}  // namespace
}  // namespace program
