// The kernel hosted by the background service on the program as wired, against the service
// stand-in: connecting with TUN through the service, the engine status and the tray while it hosts
// the kernel, the stop that frees the session (also after a restart of the client), the kernel
// log command, and the service's installation, update and removal with its legacy cleanup.
#include <signal.h>
#include <stdlib.h>

#include <fstream>
#include <functional>
#include <future>
#include <sstream>
#include <string_view>
#include <thread>

#include <gtest/gtest.h>

#include "app/exit.h"
#include "app/program/service_test_support.h"
#include "app/program/services.h"
#include "app/program/testing/peer_limits.h"
#include "app/program/testing/wired_program.h"
#include "app/state_objects.h"
#include "base/process.h"
#include "base/testing/test_ports.h"
#include "engine/connection_log.h"
#include "engine/engine_state.h"
#include "engine/legacy_cleanup.h"
#include "engine/network_owner.h"
#include "engine/run_constants.h"
#include "engine/service_ipc/constants.h"
#include "engine/service_ipc/hosted_kernel.h"
#include "engine/service_ipc/inspection.h"
#include "engine/service_ipc/owner.h"
#include "engine/service_ipc/pipe_client.h"
#include "engine/test_kernel.h"
#include "lines/connection_policy.h"
#include "lines/testing/connect_fixture.h"
#include "operator/constants.h"
#include "operator/request_pipeline.h"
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

class ProgramHostedKernel : public testing::WiredProgram {
 protected:
  void SetUp() override {
    lease_client_port();
    patience_ = 120s;
    base::ignore_sigpipe();
    install_client();
    ::setenv("PELK_SERVICE_STANDIN_CONTROL", (install_.root.path() / "control.json").c_str(), 1);
    // The kernel's libraries ship beside it; the service's installer copies all three.
    for (const char* library : {"libcronet.dll", "wintun.dll"})
      std::ofstream(install_.kernel().parent_path() / library) << library;
    // What an earlier session of the kernel wrote; the log command starts after it.
    fs::create_directories(install_.work_dir());
    std::ofstream(install_.work_dir() / "runtime.log") << "written by an earlier session\n";

    ASSERT_TRUE(start());
  }
  void TearDown() override {
    quit();
    run_component("pelk-service-uninstall.exe", {});
    ::unsetenv("PELK_SERVICE_STANDIN_CONTROL");
  }

  // Another client on this installation (a process of its own) connects the line with TUN, so the
  // service hosts its kernel, and is killed: what is left is the service's kernel and the stored
  // session token. The test's own program is not running meanwhile, as one client runs at a time.
  ::testing::AssertionResult kill_a_client_connected_with_tun() {
    quit();
    base::ProcessOptions o;
    o.executable = PROGRAM_CONNECT_PROBE;
    o.args = {install_.root.path().string(), "a", "tun"};
    o.stderr_mode = base::StreamMode::kInherit;
    auto client = base::Child::spawn(o);
    if (!client) return ::testing::AssertionFailure() << client.error().text;
    std::string out;
    for (auto deadline = std::chrono::steady_clock::now() + 120s;
         out.find('\n') == std::string::npos && std::chrono::steady_clock::now() < deadline;) {
      auto chunk = client->read(base::Child::Stream::kOut, 200ms);
      if (!chunk) return ::testing::AssertionFailure() << chunk.error().text;
      if (*chunk && (*chunk)->empty()) break;
      if (*chunk) out += **chunk;
    }
    if (out.rfind("CONNECTED", 0) != 0) return ::testing::AssertionFailure() << "the client did not connect: " << out;
    ::kill(client->pid(), SIGKILL);
    auto ended = client->wait_for(60s);
    if (!ended || !*ended) return ::testing::AssertionFailure() << "the killed client did not end";
    return ::testing::AssertionSuccess();
  }

  // Reads the kernel log until `shows` accepts the answer, within a bound. A read that finds the
  // service session's lock busy (the status monitor copies the session every second) answers the
  // local log at once rather than wait for the service's.
  app::CommandResult core_logs_until(const std::function<bool(const app::CommandResult&)>& shows) {
    app::CommandResult answer = call("core_logs", {{"engine", "pelk"}});
    for (int i = 0; i < 100 && !shows(answer); ++i) {
      std::this_thread::sleep_for(50ms);
      answer = call("core_logs", {{"engine", "pelk"}});
    }
    return answer;
  }
  static bool log_holds(const app::CommandResult& answer, std::string_view text) {
    return answer && answer->is_string() && answer->get<std::string>().find(text) != std::string::npos;
  }
  static bool refused(const app::CommandResult& answer) { return !answer; }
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
  // Installs the service stand-in; a failure says what the installer printed.
  ::testing::AssertionResult install() {
    base::ProcessOptions options;
    options.executable = component("pelk-service-install.exe").string();
    options.args = engine::service_ipc::installer_arguments({{{"pelk.exe", install_.kernel()}}, false, std::nullopt, "p"});
    auto ran = base::run_process(options);
    if (!ran) return ::testing::AssertionFailure() << ran.error().text;
    if (!ran->success()) return ::testing::AssertionFailure() << "the installer failed:\n" << ran->out << ran->err;
    return ::testing::AssertionSuccess();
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
      link_ = std::make_unique<engine::service_ipc::ServiceLink>(*pipes_, *manager_,
                                                                 testing::local_peer_limits().service_transport);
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
    app_->context().state.get<op::Session>().hold().token() = "token-of-a-signed-in-user";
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
  // An installed service, a policy that allows TUN, the account's line and a signed-in account:
  // connecting the line with TUN hosts its kernel in the service.
  ::testing::AssertionResult ready_to_host() {
    auto installed = install();
    if (!installed) return installed;
    allow_tun();
    store_line();
    sign_in();
    return ::testing::AssertionSuccess();
  }
  bool service_hosts_anything() {
    auto status = link().get_service_status(credentials());
    EXPECT_TRUE(status && status->data) << (status ? status->message : status.error().text);
    return status && status->data && status->data->is_active;
  }
  // The service ends as the service manager stops it: its kernel goes with it, and it stays
  // registered as stopped.
  ::testing::AssertionResult stop_service() {
    link();
    const std::string name = engine::service_ipc::service_name();
    auto status = manager_->query_status(name);
    if (!status || status->process_id == 0) return ::testing::AssertionFailure() << "the service does not run";
    ::kill(static_cast<pid_t>(status->process_id), SIGTERM);
    for (auto deadline = std::chrono::steady_clock::now() + 60s; std::chrono::steady_clock::now() < deadline;) {
      status = manager_->query_status(name);
      if (status && status->state == platform::ServiceState::kStopped) return ::testing::AssertionSuccess();
      std::this_thread::sleep_for(50ms);
    }
    return ::testing::AssertionFailure() << "the service did not stop";
  }
  // The kernel the service hosts for this client, ended behind everyone's back.
  ::testing::AssertionResult kill_hosted_kernel() {
    auto status = link().get_service_status(credentials());
    if (!status || !status->data || !status->data->core_pid)
      return ::testing::AssertionFailure() << "the service hosts no kernel";
    ::kill(static_cast<pid_t>(*status->data->core_pid), SIGKILL);
    return ::testing::AssertionSuccess();
  }
  bool system_proxy_active() {
    auto status = call("system_proxy_status");
    EXPECT_TRUE(status) << status.error().text;
    return status && (*status)["active"] == true;
  }
  fs::path stored_session_file() const { return *install_.paths.data_dir() / "pelk-service-session.enc"; }
  // The tray's status line once it reads `text` (the monitor passes once a second).
  bool tray_reads(const std::string& text, std::chrono::milliseconds patience = 5s) {
    for (auto deadline = std::chrono::steady_clock::now() + patience; std::chrono::steady_clock::now() < deadline;) {
      auto item = shell_->menu_item("status");
      if (item && item->text == text) return true;
      std::this_thread::sleep_for(50ms);
    }
    return false;
  }
  bool stop_item_enabled() {
    auto item = shell_->menu_item("stop");
    return item && item->enabled;
  }
  std::vector<json> command_log() {
    std::vector<json> out;
    std::ifstream in(install_.root.path() / "commands.log");
    for (std::string line; std::getline(in, line);) out.push_back(json::parse(line));
    return out;
  }
  static bool client_port_free() { return bool(engine::probe_port_free({"127.0.0.1", engine::kMixedPort, false})); }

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
  auto logs = core_logs_until([](const app::CommandResult& a) { return log_holds(a, "level="); });
  ASSERT_TRUE(logs) << logs.error().text;
  const std::string text = logs->get<std::string>();
  EXPECT_NE(text.find("level="), std::string::npos) << text;
  EXPECT_EQ(text.find("written by an earlier session"), std::string::npos);
  EXPECT_EQ(text.find("after start"), std::string::npos);

  // A service that answers without data: the fixed text, not an empty log.
  script({{"refuse", {{"/clash/logs", {{"code", 0}, {"message", ""}}}}}});
  auto empty = core_logs_until(refused);
  ASSERT_FALSE(empty);
  EXPECT_EQ(empty.error().text, "后台服务未返回结果");
  script({{"refuse", {{"/clash/logs", {{"code", 0}, {"message", "owner credential path has an unexpected owner"}}}}}});
  auto foreign = core_logs_until(refused);
  ASSERT_FALSE(foreign);
  EXPECT_EQ(foreign.error().text, "Windows 应用数据目录所有者与当前用户不一致，后台服务无法启动");
  script(json::object());

  ASSERT_TRUE(link().stop_hosted_core(owner, engine::service_ipc::SessionRef{started->data->session.generation,
                                                                            std::string(64, 'c')}));
  service_state().service_session->session.reset();
}


TEST_F(ProgramHostedKernel, ConnectingWithTunHostsTheKernelInTheServiceUntilTheStop) {
  if (!hold_client_port()) GTEST_SKIP() << "the client's port 18888 is taken on this machine";
  ASSERT_TRUE(install());
  allow_tun();
  store_line();

  // The hosted start needs a signed-in account and writes nothing before it has one.
  auto refused = call("node_connect", {{"id", "a"}, {"tun", true}, {"systemProxy", false}});
  ASSERT_FALSE(refused);
  EXPECT_NE(refused.error().text.find(op::kSignInFirst), std::string::npos) << refused.error().text;
  EXPECT_FALSE(fs::exists(stored_session_file()));

  sign_in();
  auto connected = call("node_connect", {{"id", "a"}, {"tun", true}, {"systemProxy", false}});
  ASSERT_TRUE(connected) << connected.error().text;
  auto runtime = call("core_runtime");
  ASSERT_TRUE(runtime) << runtime.error().text;
  EXPECT_EQ((*runtime)["serviceHosted"], true) << runtime->dump();
  EXPECT_EQ((*runtime)["running"], true);
  EXPECT_EQ((*runtime)["tun"], true);
  EXPECT_EQ((*runtime)["mode"], "tun");
  EXPECT_TRUE(hosted_session());
  // The program's peer limits reach the kernel the service hosts.
  auto endpoint = engine::kernel_controller(app_->context().state.get<engine::Runtime>(), service_state());
  ASSERT_TRUE(endpoint) << endpoint.error().text;
  EXPECT_EQ(endpoint->limits, testing::local_peer_limits().controller);
  EXPECT_TRUE(service_hosts_anything());
  // The session token waits in the private store; the runtime text with the secret is gone.
  EXPECT_TRUE(fs::exists(stored_session_file()));
  EXPECT_FALSE(fs::exists(*install_.paths.data_dir() / "pelk-service-session"));
  EXPECT_FALSE(fs::exists(install_.work_dir() / "service-runtime.json"));
  EXPECT_FALSE(fs::exists(install_.work_dir() / "config.yaml"));

  // The tray follows the hosted kernel.
  EXPECT_TRUE(tray_reads("内核运行中 · pelk"));
  EXPECT_TRUE(stop_item_enabled());

  // The log command reads the service's log now.
  auto logs = core_logs_until([](const app::CommandResult& a) { return log_holds(a, "[service] core started"); });
  ASSERT_TRUE(logs) << logs.error().text;
  EXPECT_NE(logs->get<std::string>().find("[service] core started"), std::string::npos) << logs->dump();
  EXPECT_EQ(logs->get<std::string>().find("written by an earlier session"), std::string::npos);

  auto stopped = call("core_stop");
  ASSERT_TRUE(stopped) << stopped.error().text;
  EXPECT_FALSE(hosted_session());
  EXPECT_FALSE(service_hosts_anything());
  EXPECT_FALSE(fs::exists(stored_session_file()));
  auto after = call("core_runtime");
  ASSERT_TRUE(after);
  EXPECT_EQ((*after)["running"], false) << after->dump();
  EXPECT_EQ((*after)["serviceHosted"], false);
  EXPECT_TRUE(tray_reads("内核未运行"));
  EXPECT_FALSE(stop_item_enabled());
  // The network is free again for the next start.
  EXPECT_TRUE(client_port_free());
}

TEST_F(ProgramHostedKernel, AStopAfterARestartFindsTheSessionInTheStoredFile) {
  if (!hold_client_port()) GTEST_SKIP() << "the client's port 18888 is taken on this machine";
  ASSERT_TRUE(ready_to_host());
  auto connected = call("node_connect", {{"id", "a"}, {"tun", true}, {"systemProxy", false}});
  ASSERT_TRUE(connected) << connected.error().text;
  ASSERT_TRUE(fs::exists(stored_session_file()));

  // A client that died leaves the service hosting its kernel and only the stored token behind.
  {
    auto slot = service_state().service_session;
    std::lock_guard lock(slot->lock);
    slot->session.reset();
  }
  ASSERT_TRUE(service_hosts_anything());
  auto stopped = call("core_stop");
  ASSERT_TRUE(stopped) << stopped.error().text;
  EXPECT_FALSE(service_hosts_anything());
  EXPECT_FALSE(fs::exists(stored_session_file()));
}

// A client killed while the service hosts its kernel leaves that kernel on the client's port (and,
// on Windows, its TUN adapter taking the traffic). The next start ends it through the service
// before any command can connect: the engine reads not running, the port is free, and connecting
// again succeeds.
TEST_F(ProgramHostedKernel, AHostedKernelLeftByAKilledClientIsEndedAtTheNextStart) {
  if (!hold_client_port()) GTEST_SKIP() << "the client's port 18888 is taken on this machine";
  ASSERT_TRUE(ready_to_host());
  ASSERT_TRUE(kill_a_client_connected_with_tun());
  ASSERT_TRUE(service_hosts_anything());
  ASSERT_TRUE(fs::exists(stored_session_file()));
  ASSERT_FALSE(client_port_free()) << "the hosted kernel does not hold the client's port";

  ASSERT_TRUE(restart()) << log_.err.str();
  EXPECT_FALSE(service_hosts_anything());
  EXPECT_FALSE(fs::exists(stored_session_file()));
  EXPECT_NE(joined_connection_log().find("已结束上次运行遗留在后台服务中的内核"), std::string::npos)
      << joined_connection_log();
  auto runtime = call("core_runtime");
  ASSERT_TRUE(runtime) << runtime.error().text;
  EXPECT_EQ((*runtime)["running"], false) << runtime->dump();
  EXPECT_TRUE(client_port_->free_within(60s));

  sign_in();
  auto connected = call("node_connect", {{"id", "a"}, {"tun", true}, {"systemProxy", false}});
  ASSERT_TRUE(connected) << connected.error().text;
  auto after = call("core_runtime");
  ASSERT_TRUE(after);
  EXPECT_EQ((*after)["serviceHosted"], true) << after->dump();
  EXPECT_TRUE(call("core_stop"));
}

// A client killed while the service hosts its kernel leaves the stored session token behind. Once
// that service is removed, stopped or shuts its pipe, the session cannot be stopped through it: it
// is dropped with a line in the connection log, and the user's stop, the quit and the service's
// removal succeed.
TEST_F(ProgramHostedKernel, ASessionLeftByAKilledClientNeverBlocksAStopOnceItsServiceIsGone) {
  if (!hold_client_port()) GTEST_SKIP() << "the client's port 18888 is taken on this machine";
  store_line();
  struct Case {
    const char* service;
    std::function<::testing::AssertionResult()> lose_service;
    // The user's action after the next start, and whether it succeeded.
    std::function<::testing::AssertionResult()> act;
  };
  auto core_stop = [this]() -> ::testing::AssertionResult {
    auto stopped = call("core_stop");
    if (!stopped) return ::testing::AssertionFailure() << stopped.error().text;
    return ::testing::AssertionSuccess();
  };
  auto quit = [this]() -> ::testing::AssertionResult {
    app::start_quit_app(app_->context());
    const std::optional<int> code = shell_->wait_for_exit(60s);
    shell_->drain();
    app_.reset();
    if (code != 0) return ::testing::AssertionFailure() << "the quit did not end the program with 0";
    return ::testing::AssertionSuccess();
  };
  auto unregister = [this]() -> ::testing::AssertionResult {
    auto removed = call("tun_service_action", {{"action", "unregister"}});
    if (!removed) return ::testing::AssertionFailure() << removed.error().text;
    return ::testing::AssertionSuccess();
  };
  const std::vector<Case> cases{
      {"removed", [this] { return ::testing::AssertionResult(run_component("pelk-service-uninstall.exe", {})); },
       core_stop},
      {"stopped", [this] { return stop_service(); }, quit},
      {"closing its pipe", [this] {
         script({{"close", {"/magic"}}});
         return ::testing::AssertionSuccess();
       }, unregister},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.service);
    script(json::object());
    ASSERT_TRUE(install());
    ASSERT_TRUE(kill_a_client_connected_with_tun());
    ASSERT_TRUE(fs::exists(stored_session_file()));
    ASSERT_TRUE(service_hosts_anything());
    ASSERT_TRUE(c.lose_service());

    ASSERT_TRUE(restart()) << log_.err.str();
    EXPECT_TRUE(c.act());
    EXPECT_FALSE(fs::exists(stored_session_file()));
    EXPECT_NE(joined_connection_log().find("已丢弃上次运行留下的服务会话"), std::string::npos) << joined_connection_log();
    // Nothing is left that would refuse the next stop.
    if (!app_) {
      ASSERT_TRUE(restart());
    }
    auto again = call("core_stop");
    EXPECT_TRUE(again) << again.error().text;
  }
}

// A hosted kernel that ends while the client runs is seen as ended within a pass or two of the
// status monitor, as a local kernel is: the tray says so, the stop item is disabled, the system
// proxy that pointed at it is given back and the session is gone.
TEST_F(ProgramHostedKernel, AHostedKernelThatEndsIsSeenAsEndedAndTheSystemProxyGoesBack) {
  if (!hold_client_port()) GTEST_SKIP() << "the client's port 18888 is taken on this machine";
  ASSERT_TRUE(ready_to_host());
  auto connected = call("node_connect", {{"id", "a"}, {"tun", true}, {"systemProxy", true}});
  ASSERT_TRUE(connected) << connected.error().text;
  ASSERT_TRUE(tray_reads("内核运行中 · pelk"));
  ASSERT_TRUE(system_proxy_active());

  ASSERT_TRUE(kill_hosted_kernel());
  EXPECT_TRUE(tray_reads("内核未运行", 60s));
  EXPECT_FALSE(stop_item_enabled());
  EXPECT_FALSE(hosted_session());
  EXPECT_FALSE(fs::exists(stored_session_file()));
  EXPECT_FALSE(system_proxy_active());
  auto runtime = call("core_runtime");
  ASSERT_TRUE(runtime);
  EXPECT_EQ((*runtime)["running"], false) << runtime->dump();
  EXPECT_NE(joined_connection_log().find("后台服务托管的内核已停止"), std::string::npos) << joined_connection_log();

  // The next connect starts afresh on the freed port.
  auto again = call("node_connect", {{"id", "a"}, {"tun", true}, {"systemProxy", false}});
  EXPECT_TRUE(again) << again.error().text;
}

// A service that answers a stop as done while its kernel still runs would leave the client's port
// taken for every later start: the stop is checked against the service's status, the kernel
// stopped once more, and a kernel that still runs after that is a failed stop that keeps the
// session for the next one.
TEST_F(ProgramHostedKernel, AStopTheServiceAnswersAsDoneIsCheckedAgainstItsStatus) {
  if (!hold_client_port()) GTEST_SKIP() << "the client's port 18888 is taken on this machine";
  ASSERT_TRUE(ready_to_host());

  // The first stop is a lie: the second one ends the kernel.
  script({{"ignore_stops", 1}});
  auto connected = call("node_connect", {{"id", "a"}, {"tun", true}, {"systemProxy", false}});
  ASSERT_TRUE(connected) << connected.error().text;
  auto stopped = call("core_stop");
  ASSERT_TRUE(stopped) << stopped.error().text;
  EXPECT_FALSE(service_hosts_anything());
  EXPECT_FALSE(hosted_session());
  EXPECT_TRUE(client_port_->free_within(60s));

  // Both stops are lies (the service has told one of its three): the user hears it, and the
  // session stays for the next stop, which the service now carries out.
  script({{"ignore_stops", 3}});
  connected = call("node_connect", {{"id", "a"}, {"tun", true}, {"systemProxy", false}});
  ASSERT_TRUE(connected) << connected.error().text;
  auto refused = call("core_stop");
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().text, engine::service_ipc::kHostedKernelNotStopped);
  EXPECT_TRUE(hosted_session());
  EXPECT_TRUE(service_hosts_anything());
  EXPECT_TRUE(fs::exists(stored_session_file()));
  auto retried = call("core_stop");
  ASSERT_TRUE(retried) << retried.error().text;
  EXPECT_FALSE(service_hosts_anything());
  EXPECT_FALSE(hosted_session());
  EXPECT_TRUE(client_port_->free_within(60s));
}

TEST_F(ProgramHostedKernel, AFailedHostedStartStopsWhatItStartedAndSaysWhy) {
  if (!hold_client_port()) GTEST_SKIP() << "the client's port 18888 is taken on this machine";
  ASSERT_TRUE(ready_to_host());
  script({{"refuse", {{"/clash/start", {{"code", 0}, {"message", ""}}}}}});
  auto connected = call("node_connect", {{"id", "a"}, {"tun", true}, {"systemProxy", false}});
  ASSERT_FALSE(connected);
  EXPECT_NE(connected.error().text.find("后台服务未返回结果"), std::string::npos) << connected.error().text;
  EXPECT_FALSE(hosted_session());
  EXPECT_FALSE(fs::exists(stored_session_file()));
  script(json::object());
  EXPECT_FALSE(service_hosts_anything());
}

TEST_F(ProgramHostedKernel, InstallingUpdatingAndRemovingRunTheServicesOwnPrograms) {
  script({{"command_log", (install_.root.path() / "commands.log").string()}});
  const std::string resources = (install_.root.path() / "resources" / "cores").string();
  const json installer_args = {"--prepare-install", "--prompt",          "岚帆加速器 服务安装",
                               "--core",            "pelk.exe",          resources + "/pelk.exe",
                               "--core",            "libcronet.dll",     resources + "/libcronet.dll",
                               "--core",            "wintun.dll",        resources + "/wintun.dll"};

  // Not required and not installed: the status is answered and nothing is installed.
  auto optional = call("startup_prepare_service", {{"required", false}});
  ASSERT_TRUE(optional) << optional.error().text;
  EXPECT_EQ((*optional)["state"], "notInstalled");
  EXPECT_TRUE(command_log().empty());

  // Whatever the installer says (its verdict line for a kernel the service rejects, or plain
  // output naming the machine's paths), the page is asked for the installation in the client's
  // own words, and the installer's go to the connection log.
  script({{"command_log", (install_.root.path() / "commands.log").string()}, {"cores", {{"pelk.exe", "rejected"}}}});
  auto failed = call("tun_service_action", {{"action", "register"}});
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().text, engine::kServiceInstallText);
  EXPECT_NE(joined_connection_log().find(engine::service_ipc::kInstallationUnsatisfied), std::string::npos);
  script({{"command_log", (install_.root.path() / "commands.log").string()},
          {"installer", {{"exit_code", 1}, {"stdout", "cannot read core /opt/x/libcronet.dll"}, {"stderr", "no rights"}}}});
  auto plain = call("tun_service_action", {{"action", "register"}});
  ASSERT_FALSE(plain);
  EXPECT_EQ(plain.error().text, engine::kServiceInstallText);
  EXPECT_NE(joined_connection_log().find("service installation failed: cannot read core /opt/x/libcronet.dll no rights"),
            std::string::npos)
      << joined_connection_log();
  auto prepared_after_failure = call("startup_prepare_service", {{"required", true}});
  ASSERT_FALSE(prepared_after_failure);
  EXPECT_EQ(prepared_after_failure.error().text, engine::kServiceInstallText);
  // A failed action leaves the cached status alone.
  EXPECT_EQ((*call("startup_service_status"))["state"], "notInstalled");

  // Required: installed, and the status is ready.
  script({{"command_log", (install_.root.path() / "commands.log").string()}});
  auto prepared = call("startup_prepare_service", {{"required", true}});
  ASSERT_TRUE(prepared) << prepared.error().text;
  EXPECT_EQ((*prepared)["state"], "ready");
  EXPECT_EQ((*call("startup_service_status"))["state"], "ready");

  // Another build of the service: the preparation updates it even when not required.
  script({{"command_log", (install_.root.path() / "commands.log").string()}, {"build_version", "2.7.7"}});
  EXPECT_EQ((*call("tun_service_status"))["state"], "needsUpdate");
  // The stand-in stays another build whatever is installed, so the update cannot help here.
  auto update = call("startup_prepare_service", {{"required", false}});
  ASSERT_FALSE(update);
  script({{"command_log", (install_.root.path() / "commands.log").string()}});

  EXPECT_EQ(call("tun_service_action", {{"action", "repair"}}).error().text, "不支持的服务操作");
  auto settings = call("tun_service_action", {{"action", "open-settings"}});
  ASSERT_TRUE(settings) << settings.error().text;
  EXPECT_EQ((*settings)["state"], "ready");

  script({{"command_log", (install_.root.path() / "commands.log").string()}, {"uninstaller_exit_code", 3}});
  auto refused = call("tun_service_action", {{"action", "unregister"}});
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().text, "后台服务卸载失败");
  script({{"command_log", (install_.root.path() / "commands.log").string()}});
  auto removed = call("tun_service_action", {{"action", "unregister"}});
  ASSERT_TRUE(removed) << removed.error().text;
  EXPECT_EQ((*removed)["state"], "notInstalled");
  EXPECT_EQ((*call("startup_service_status"))["state"], "notInstalled");

  const auto commands = command_log();
  std::vector<json> programs;
  for (const auto& c : commands) programs.push_back(c["program"]);
  EXPECT_EQ(programs, (std::vector<json>{"pelk-service-install.exe", "pelk-service-install.exe",
                                         "pelk-service-install.exe", "pelk-service-install.exe",
                                         "pelk-service-install.exe", "pelk-service-uninstall.exe",
                                         "pelk-service-uninstall.exe"}));
  for (const auto& c : commands) {
    if (c["program"] == "pelk-service-install.exe") {
      EXPECT_EQ(c["args"], installer_args) << c.dump();
    } else {
      EXPECT_EQ(c["args"], json::array()) << c.dump();
    }
  }
}

TEST_F(ProgramHostedKernel, RegisteringRemovesTheLegacyServiceFirst) {
  script({{"command_log", (install_.root.path() / "commands.log").string()}});
  auto services = platform::make_file_service_manager(*install_.paths.platform_state_dir() / "services.json");
  ASSERT_TRUE(services->create_service(engine::legacy_service_name(), {"C:\\old\\corvane-tun.exe", "LocalSystem", "TUN"}));
  // Caught while it starts, the legacy service refuses the stop: the cleanup fails and nothing is installed.
  ASSERT_TRUE(services->set_status(engine::legacy_service_name(), {platform::ServiceState::kStartPending, 5, 0}));
  auto failed = call("tun_service_action", {{"action", "register"}});
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().text, "旧服务清理失败，请重试");
  EXPECT_TRUE(command_log().empty());

  ASSERT_TRUE(services->set_status(engine::legacy_service_name(), {platform::ServiceState::kStopped, 0, 0}));
  auto registered = call("tun_service_action", {{"action", "register"}});
  ASSERT_TRUE(registered) << registered.error().text;
  EXPECT_EQ((*registered)["state"], "ready");
  EXPECT_EQ(services->query_status(engine::legacy_service_name()).error().code, platform::win::kServiceDoesNotExist);
  EXPECT_EQ(command_log().size(), 1u);

  // An altered cleanup tool is refused before anything starts.
  ASSERT_TRUE(services->create_service(engine::legacy_service_name(), {"C:\\old\\corvane-tun.exe", "LocalSystem", "TUN"}));
  std::ofstream(component("stale-service-sweep.exe"), std::ios::app) << "tampered";
  auto tampered = call("tun_service_action", {{"action", "register"}});
  ASSERT_FALSE(tampered);
  EXPECT_TRUE(services->query_status(engine::legacy_service_name()));
  EXPECT_EQ(command_log().size(), 1u);
}

TEST_F(ProgramHostedKernel, TunCheckTestsTheLinesTunConfigurationAndReportsTheService) {
  store_line();
  auto before = call("tun_check", {{"id", "a"}});
  ASSERT_TRUE(before) << before.error().text;
  EXPECT_EQ(*before, (json{{"engine", "pelk"},
                           {"configValid", true},
                           {"serviceReady", false},
                           {"message", "TUN 配置校验通过。请安装或更新后台服务；本次未创建虚拟网卡或修改路由。"}}));
  EXPECT_FALSE(fs::exists(install_.work_dir() / "tun-validation"));

  ASSERT_TRUE(install());
  auto ready = call("tun_check", {{"id", "a"}});
  ASSERT_TRUE(ready) << ready.error().text;
  EXPECT_EQ((*ready)["serviceReady"], true);
  EXPECT_EQ((*ready)["message"], "TUN 配置校验通过，提权服务已就绪。本次仅校验配置，未修改路由。");
  // Nothing was started.
  EXPECT_FALSE(hosted_session());
  EXPECT_EQ((*call("core_runtime"))["running"], false);

  EXPECT_FALSE(call("tun_check", {{"id", "no-such-line"}}));
}

}  // namespace
}  // namespace program
