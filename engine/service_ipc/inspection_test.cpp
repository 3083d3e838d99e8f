// The installation inspection against scripted services, and the installer launch against small
// scripted installers.
#include "engine/service_ipc/inspection.h"

#include <sys/stat.h>
#include <unistd.h>

#include <fstream>

#include <gtest/gtest.h>

#include "engine/service_ipc/testing/scripted_service.h"
#include "platform/fakes/paths_fake.h"
#include "platform/fakes/service_manager_fake.h"
#include "platform/fakes/system_programs_fake.h"
#include "platform/fakes/temp_dir.h"

namespace engine::service_ipc {
namespace {

using testing::ScriptedAnswer;
using testing::ScriptedService;

const CoreRecord kCore{"pelk.exe", std::string(64, 'a')};

std::string protocol(const std::string& build, int epoch, int revision, int min_client) {
  return R"({"build_version":")" + build + R"(","protocol":{"epoch":)" + std::to_string(epoch) +
         R"(,"revision":)" + std::to_string(revision) + R"(},"min_client_revision":)" + std::to_string(min_client) + "}";
}

std::string installation(const std::string& build, const std::string& cores) {
  return R"({"service_sha256":"00","protocol":)" + protocol(build, 2, 5, 5) + R"(,"cores":)" + cores +
         R"(,"core_busy":false})";
}

const std::string kReadyCore = R"([{"name":"pelk.exe","availability":{"state":"ready"}}])";

class Inspection : public ::testing::Test {
 protected:
  void SetUp() override { services_.add_running(service_name(), static_cast<std::uint32_t>(::getpid())); }
  ServiceState inspect() { return inspect_service_installation(link_, programs_, kCore); }

  platform::TempDir dir_;
  platform::FakePaths paths_{dir_.path()};
  std::unique_ptr<platform::NamedPipes> pipes_ = platform::make_unix_named_pipes(paths_);
  platform::FakeServiceManager services_;
  platform::FakeSystemPrograms programs_;
  // Patient, so that a loaded machine never turns one read into two.
  ServiceLink link_{*pipes_, services_, TransportSettings{.default_timeout = std::chrono::seconds(10)}};
};

TEST_F(Inspection, TellsEveryStateOfAnAnsweringService) {
  struct Case {
    const char* name;
    std::string version;       // the /version data
    std::string installation;  // the /installation answer
    ServiceState state;
    bool installation_asked;
  };
  auto envelope = [](int code, const std::string& data) {
    return R"({"code":)" + std::to_string(code) + R"(,"message":"m","data":)" + data + "}";
  };
  const std::vector<Case> cases = {
      {"fits", protocol("2.7.6", 2, 5, 5), envelope(0, installation("2.7.6", kReadyCore)), ServiceState::kReady, true},
      {"newer revision", protocol("2.7.6", 2, 9, 3), envelope(0, installation("2.7.6", kReadyCore)), ServiceState::kReady, true},
      {"needs a newer client", protocol("2.7.6", 2, 6, 6), "", ServiceState::kNeedsUpdate, false},
      {"older revision", protocol("2.7.6", 2, 4, 1), "", ServiceState::kNeedsUpdate, false},
      {"other epoch", protocol("2.7.6", 3, 5, 5), "", ServiceState::kNeedsUpdate, false},
      {"no protocol data", "null", "", ServiceState::kNeedsUpdate, false},
      {"other build", protocol("2.7.6", 2, 5, 5), envelope(0, installation("2.7.7", kReadyCore)), ServiceState::kNeedsUpdate, true},
      {"build with a blank", protocol("2.7.6", 2, 5, 5), envelope(0, installation("2.7.6 ", kReadyCore)), ServiceState::kNeedsUpdate, true},
      {"core missing", protocol("2.7.6", 2, 5, 5),
       envelope(0, installation("2.7.6", R"([{"name":"pelk.exe","availability":{"state":"missing"}}])")),
       ServiceState::kNeedsUpdate, true},
      {"core listed twice", protocol("2.7.6", 2, 5, 5),
       envelope(0, installation("2.7.6", R"([{"name":"pelk.exe","availability":{"state":"missing"}},)"
                                         R"({"name":"pelk.exe","availability":{"state":"ready"}}])")),
       ServiceState::kReady, true},
      {"no cores", protocol("2.7.6", 2, 5, 5), envelope(0, installation("2.7.6", "[]")), ServiceState::kNeedsUpdate, true},
      {"refusing installation", protocol("2.7.6", 2, 5, 5), envelope(5, installation("2.7.6", kReadyCore)),
       ServiceState::kUnavailable, true},
      {"installation without data", protocol("2.7.6", 2, 5, 5), envelope(0, "null"), ServiceState::kUnavailable, true},
      {"malformed installation", protocol("2.7.6", 2, 5, 5), envelope(0, R"({"cores":1})"), ServiceState::kUnavailable, true},
  };
  for (const auto& c : cases) {
    ScriptedService service(*pipes_);
    service.answer("/magic", ScriptedAnswer{200, ""});
    service.answer("/version", ScriptedAnswer{200, envelope(0, c.version)});
    if (!c.installation.empty()) service.answer("/installation", ScriptedAnswer{200, c.installation});
    EXPECT_EQ(inspect(), c.state) << c.name;
    auto paths = service.paths_seen();
    bool asked = std::find(paths.begin(), paths.end(), "/installation") != paths.end();
    EXPECT_EQ(asked, c.installation_asked) << c.name;
    if (!asked) continue;
    auto request = service.seen().back();
    EXPECT_EQ(request.method, "POST");
    ASSERT_GE(request.headers.size(), 4u);
    // The three headers in their order, after the transport's own Host.
    std::vector<std::string> names;
    for (const auto& [n, v] : request.headers)
      if (n.starts_with("X-")) names.push_back(n);
    EXPECT_EQ(names, (std::vector<std::string>{"X-Rezoz-Avudi-Service-Protocol", "X-IPC-Magic", "X-Service-Digest"}));
    EXPECT_EQ(request.header("X-Service-Digest"), "false");
    EXPECT_EQ(request.body, encode_core_records({kCore}));
  }
  EXPECT_TRUE(programs_.calls.empty());
}

TEST_F(Inspection, WithoutAUsablePipeAsksTheServiceTool) {
  struct Case {
    const char* name;
    std::optional<std::uint32_t> exit_code;
    bool start_fails;
    ServiceState state;
  };
  for (const auto& c : std::vector<Case>{{"not registered", 1060, false, ServiceState::kNotInstalled},
                                          {"registered", 0, false, ServiceState::kUnavailable},
                                          {"other failure", 5, false, ServiceState::kUnavailable},
                                          {"tool cannot start", std::nullopt, true, ServiceState::kUnavailable}}) {
    programs_.calls.clear();
    programs_.results["sc.exe"] = platform::ProgramResult{c.exit_code, false, "", "", false};
    programs_.start_failures.clear();
    if (c.start_fails) programs_.start_failures["sc.exe"] = true;
    EXPECT_EQ(inspect(), c.state) << c.name;
    ASSERT_EQ(programs_.calls.size(), 1u) << c.name;
    EXPECT_EQ(programs_.calls[0].args, (std::vector<std::string>{"query", service_name()}));
  }
  // A pipe whose server is not the registered service counts as no pipe.
  ScriptedService service(*pipes_);
  platform::FakeServiceManager other;
  other.add_running(service_name(), static_cast<std::uint32_t>(::getpid()) + 1);
  ServiceLink link(*pipes_, other);
  programs_.start_failures.clear();
  programs_.results["sc.exe"] = platform::ProgramResult{0, false, "", "", false};
  EXPECT_EQ(inspect_service_installation(link, programs_, kCore), ServiceState::kUnavailable);
  EXPECT_TRUE(service.seen().empty());
}

class Installer : public ::testing::Test {
 protected:
  // A small installer that records its arguments and answers as told.
  std::filesystem::path script(const std::string& body) {
    auto path = dir_.path() / "install.sh";
    std::ofstream(path) << "#!/bin/sh\nfor a in \"$@\"; do printf '%s\\n' \"$a\"; done > \"" << (dir_.path() / "args").string()
                        << "\"\n" << body << "\n";
    ::chmod(path.c_str(), 0700);
    return path;
  }
  std::vector<std::string> args() {
    std::ifstream in(dir_.path() / "args");
    std::vector<std::string> out;
    for (std::string line; std::getline(in, line);) out.push_back(line);
    return out;
  }
  platform::TempDir dir_;
};

TEST_F(Installer, PassesTheCoresInOrderAndSucceedsOnExitZero) {
  InstallerOptions options{{{"pelk.exe", "/k/pelk.exe"}, {"wintun.dll", "/k/wintun.dll"}}, true, 1000, "岚帆加速器 服务安装"};
  auto launched = launch_service_installer(script("echo 'REZOZ_AVUDI_INSTALLATION_FAILURE_V1=x'; exit 0"), options);
  EXPECT_TRUE(launched);
  EXPECT_EQ(args(), (std::vector<std::string>{"--prepare-install", "--core-only", "--gid", "1000", "--prompt",
                                              "岚帆加速器 服务安装", "--core", "pelk.exe", "/k/pelk.exe", "--core",
                                              "wintun.dll", "/k/wintun.dll"}));
  InstallerOptions plain{{{"pelk.exe", "/k/pelk.exe"}}, false, std::nullopt, "p"};
  EXPECT_EQ(installer_arguments(plain),
            (std::vector<std::string>{"--prepare-install", "--prompt", "p", "--core", "pelk.exe", "/k/pelk.exe"}));
}

TEST_F(Installer, ReadsTheFirstVerdictThatParsesOrReportsBothStreams) {
  const std::string verdict =
      R"({"status":{"service_sha256":"ab","protocol":{"build_version":"2.7.6","protocol":{"epoch":2,"revision":5},)"
      R"("min_client_revision":5},"cores":[{"name":"pelk.exe","availability":{"state":"digest_mismatch"}}],"core_busy":false}})";
  InstallerOptions options{{{"pelk.exe", "/k/pelk.exe"}}, false, std::nullopt, "p"};
  auto failed = launch_service_installer(
      script("echo 'REZOZ_AVUDI_INSTALLATION_FAILURE_V1={broken'; printf 'REZOZ_AVUDI_INSTALLATION_FAILURE_V1=%s\\r\\n' '" +
             verdict + "'; exit 1"),
      options);
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().text(), kInstallationUnsatisfied);
  const auto* record = std::get_if<InstallationVerificationError>(&failed.error().cause);
  ASSERT_NE(record, nullptr);
  EXPECT_EQ(record->status.cores.at(0).availability.state, CoreAvailability::State::kDigestMismatch);

  auto silent = launch_service_installer(script("exit 3"), options);
  ASSERT_FALSE(silent);
  EXPECT_EQ(silent.error().text(), "service installation failed:  ");
  auto talky = launch_service_installer(script("echo out; echo err >&2; exit 2"), options);
  ASSERT_FALSE(talky);
  EXPECT_EQ(talky.error().text(), "service installation failed: out\n err\n");

  auto missing = launch_service_installer(dir_.path() / "absent", options);
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().text(), kInstallerLaunchFailed);
}

}  // namespace
}  // namespace engine::service_ipc
