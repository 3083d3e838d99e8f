// The link against the service stand-in as a real process: installed by its installer, told to
// misbehave through its fault file, hosting the stand-in kernel, and removed again.
#include <signal.h>
#include <stdlib.h>
#include <unistd.h>

#include <fstream>
#include <thread>

#include <gtest/gtest.h>

#include "base/process.h"
#include "base/process_table.h"
#include "engine/legacy_cleanup.h"
#include "engine/service_ipc/constants.h"
#include "engine/service_ipc/service_status.h"
#include "platform/fakes/paths_fake.h"
#include "platform/fakes/temp_dir.h"
#include "platform/file_security.h"

namespace engine::service_ipc {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;
using namespace std::chrono_literals;

class StandInService : public ::testing::Test {
 protected:
  void SetUp() override {
    base::ignore_sigpipe();
    // The stand-ins find the service table and the pipes where the client does.
    ::setenv("CORVANE_PLATFORM_DIR", (dir_.path() / "state").c_str(), 1);
    ::setenv("CORVANE_RUNTIME_DIR", (dir_.path() / "run").c_str(), 1);
    ::setenv("PELK_SERVICE_STANDIN_CONTROL", control_file().c_str(), 1);
    ::unsetenv("CORVANE_ELEVATION");
    auto components = dir_.path() / "resources" / "windows-tun";
    fs::create_directories(components);
    for (const auto& entry : fs::directory_iterator(CORVANE_COMPONENT_DIR))
      fs::copy_file(entry.path(), components / entry.path().filename());
    services_ = platform::make_file_service_manager(*paths_.platform_state_dir() / "services.json");
    programs_ = platform::make_system_programs(*platform::default_system_programs_dir());
    // Patient, so that a loaded machine never turns an answer of the stand-in into a time-out.
    link_ = std::make_unique<ServiceLink>(*pipes_, *services_, TransportSettings{.default_timeout = 10s});
  }

  void TearDown() override {
    auto pid = registered_pid();
    auto uninstall = run(component("pelk-service-uninstall.exe"));
    EXPECT_TRUE(uninstall && uninstall->success());
    if (pid && !base::process_ended(static_cast<pid_t>(*pid))) {
      ADD_FAILURE() << "the service outlived its uninstaller";
      ::kill(static_cast<pid_t>(*pid), SIGKILL);
    }
  }

  static base::Result<base::ProcessResult> run(const fs::path& program) {
    base::ProcessOptions options;
    options.executable = program.string();
    return base::run_process(options);
  }
  fs::path control_file() const { return dir_.path() / "control.json"; }
  fs::path component(const std::string& name) const { return dir_.path() / "resources" / "windows-tun" / name; }
  void script(const json& faults) {
    auto temp = dir_.path() / "control.tmp";
    std::ofstream(temp) << faults.dump();
    fs::rename(temp, control_file());
  }
  std::optional<std::uint32_t> registered_pid() {
    auto status = services_->query_status(service_name());
    if (!status || status->process_id == 0) return std::nullopt;
    return status->process_id;
  }

  InstallerOptions options() const { return InstallerOptions{{{"pelk.exe", PELK_BINARY}}, false, std::nullopt, "岚帆加速器 服务安装"}; }
  std::expected<void, InstallerFailure> install() {
    return launch_service_installer(component("pelk-service-install.exe"), options());
  }
  ServiceStatus readiness() { return readiness(*link_); }
  ServiceStatus readiness(const ServiceLink& link) {
    return service_readiness(ReadinessEnv{paths_, link, *programs_, [] { return false; }});
  }
  ServiceState state(const ServiceLink& link) { return readiness(link).state; }
  ServiceState state() { return state(*link_); }

  // The owner token a client keeps in its data root, and the credentials that name it.
  ClientCredentials credentials() {
    auto root = dir_.path() / "data";
    fs::create_directories(root);
    std::string bytes(32, '\x5a');
    std::ofstream(root / ".rezoz-avudi-service-owner-token") << bytes;
    std::string text;
    for (int i = 0; i < 32; ++i) text += "5a";
    return ClientCredentials{WindowsIdentity{platform::sid_for_uid(::getuid())}, root.string(), text};
  }

  platform::TempDir dir_;
  platform::FakePaths paths_{dir_.path()};
  std::unique_ptr<platform::NamedPipes> pipes_ = platform::make_unix_named_pipes(paths_);
  std::unique_ptr<platform::ServiceManager> services_;
  std::unique_ptr<platform::SystemPrograms> programs_;
  std::unique_ptr<ServiceLink> link_;
};

TEST_F(StandInService, StatusFollowsTheServiceThroughEveryState) {
  EXPECT_EQ(readiness(), (ServiceStatus{"请安装或更新后台服务", true, false, false, true, false, ServiceState::kNotInstalled}));

  auto installed = install();
  ASSERT_TRUE(installed) << installed.error().text();
  EXPECT_EQ(readiness(), (ServiceStatus{"后台服务已就绪", true, true, false, false, false, ServiceState::kReady}));

  // A service that never answers is met with the build's own limits, so that its case stays quick;
  // every other case is read on the patient link.
  const ServiceLink product_link(*pipes_, *services_);
  struct Case {
    const char* name;
    json faults;
    ServiceState state;
    bool silent = false;
  };
  const std::vector<Case> cases = {
      {"another build", json::parse(R"({"build_version":"2.7.7"})"), ServiceState::kNeedsUpdate},
      {"needs a newer client", json::parse(R"({"min_client_revision":6,"revision":6})"), ServiceState::kNeedsUpdate},
      {"core missing", json::parse(R"({"cores":{"pelk.exe":"missing"}})"), ServiceState::kNeedsUpdate},
      {"installation refused", json::parse(R"({"refuse":{"/installation":{"code":5,"message":"busy"}}})"),
       ServiceState::kUnavailable},
      {"truncated installation",
       json::parse(R"({"answers":{"/installation":{"body":"{\"code\":0,\"message\":\"\",\"data\":{\"serv"}}})"),
       ServiceState::kUnavailable},
      {"silent service", json::parse(R"({"hang":["/magic"]})"), ServiceState::kUnavailable, true},
      {"fits again", json::object(), ServiceState::kReady},
  };
  for (const auto& c : cases) {
    script(c.faults);
    EXPECT_EQ(state(c.silent ? product_link : *link_), c.state) << c.name;
  }
  EXPECT_EQ(service_state_name(ServiceState::kChecking), "checking");
}

TEST_F(StandInService, APipeServedByAnotherProcessIsRefused) {
  ASSERT_TRUE(install());
  auto pid = registered_pid();
  ASSERT_TRUE(pid);
  script({{"request_log", (dir_.path() / "requests.log").string()}});
  // The table now names another process as the service: whoever serves the pipe is not it.
  ASSERT_TRUE(services_->set_status(service_name(), {platform::ServiceState::kRunning, *pid + 100000, 0}));
  auto status = link_->get_service_status(credentials());
  ASSERT_FALSE(status);
  EXPECT_EQ(status.error().text, std::string(kConnectFailedPrefix) + std::string(kServerMismatch));
  EXPECT_FALSE(fs::exists(dir_.path() / "requests.log"));
  EXPECT_EQ(state(), ServiceState::kUnavailable);
  ASSERT_TRUE(services_->set_status(service_name(), {platform::ServiceState::kRunning, *pid, 0}));
  EXPECT_TRUE(link_->get_service_status(credentials()));
}

TEST_F(StandInService, HostsTheKernelForItsOwnerAndKeepsItsLog) {
  ASSERT_TRUE(install());
  auto owner = credentials();
  auto wrong = owner;
  wrong.token = std::string(64, 'b');
  auto refused = link_->get_service_status(wrong);
  ASSERT_TRUE(refused) << refused.error().text;
  EXPECT_NE(refused->code, 0);
  EXPECT_FALSE(refused->data);

  std::string config = R"({"mixed-port":0,"mode":"direct","proxies":[],"proxy-groups":[],"rules":["MATCH,DIRECT"]})";
  StartPayload payload{RuntimeBundle{config, {}, {}, PELK_BINARY}, std::string(64, 'c'), std::nullopt};
  auto started = link_->start_hosted_core(owner, payload);
  ASSERT_TRUE(started) << started.error().text;
  ASSERT_EQ(started->code, 0) << started->message;
  ASSERT_TRUE(started->data);
  const auto generation = started->data->session.generation;

  auto status = link_->get_service_status(owner);
  ASSERT_TRUE(status && status->data);
  EXPECT_TRUE(status->data->is_active);
  EXPECT_EQ(status->data->active_generation, generation);

  // The kernel's own output reaches the service's log, however late a loaded machine lets it.
  bool logged = false;
  const auto deadline = std::chrono::steady_clock::now() + 60s;
  while (!logged && std::chrono::steady_clock::now() < deadline) {
    auto logs = link_->get_hosted_core_logs(owner);
    ASSERT_TRUE(logs && logs->data);
    for (const auto& line : *logs->data) logged = logged || line.find("level=") != std::string::npos;
    if (!logged) std::this_thread::sleep_for(50ms);
  }
  EXPECT_TRUE(logged);

  auto mismatch = link_->stop_hosted_core(owner, SessionRef{generation + 1, std::string(64, 'c')});
  ASSERT_TRUE(mismatch);
  EXPECT_NE(mismatch->code, 0);
  auto stopped = link_->stop_hosted_core(owner, SessionRef{generation, std::string(64, 'c')});
  ASSERT_TRUE(stopped) << stopped.error().text;
  EXPECT_EQ(stopped->code, 0) << stopped->message;
  auto after = link_->get_service_status(owner);
  ASSERT_TRUE(after && after->data);
  EXPECT_FALSE(after->data->is_active);
}

TEST_F(StandInService, TheInstallersVerdictAndItsFailuresReachTheCaller) {
  script({{"cores", {{"pelk.exe", "rejected"}}}});
  auto unsatisfied = install();
  ASSERT_FALSE(unsatisfied);
  EXPECT_EQ(unsatisfied.error().text(), kInstallationUnsatisfied);
  const auto* verdict = std::get_if<InstallationVerificationError>(&unsatisfied.error().cause);
  ASSERT_NE(verdict, nullptr);
  EXPECT_EQ(verdict->status.cores.at(0).availability.state, CoreAvailability::State::kRejected);

  script({{"installer", {{"exit_code", 4}, {"stdout", "half done"}, {"stderr", "disk full"}}}});
  auto failed = install();
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().text(), "service installation failed: half done disk full");
}

TEST_F(StandInService, RemovalEndsTheServiceAndItsRegistration) {
  ASSERT_TRUE(install());
  auto pid = registered_pid();
  ASSERT_TRUE(pid);
  auto removed = run(component("pelk-service-uninstall.exe"));
  ASSERT_TRUE(removed && removed->success());
  EXPECT_TRUE(base::process_ended(static_cast<pid_t>(*pid)));
  EXPECT_EQ(state(), ServiceState::kNotInstalled);
}

}  // namespace
}  // namespace engine::service_ipc
