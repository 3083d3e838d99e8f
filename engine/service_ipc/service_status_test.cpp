// The service status: how each finding becomes a state and a message, and the cache that the
// status commands share.
#include "engine/service_ipc/service_status.h"

#include <unistd.h>

#include <atomic>
#include <fstream>

#include <gtest/gtest.h>

#include "base/crypto.h"
#include "engine/kernel_files.h"
#include "engine/service_ipc/constants.h"
#include "engine/service_ipc/testing/scripted_service.h"
#include "platform/fakes/paths_fake.h"
#include "platform/fakes/service_manager_fake.h"
#include "platform/fakes/system_programs_fake.h"
#include "platform/fakes/temp_dir.h"

namespace engine {
namespace {

using service_ipc::testing::ScriptedAnswer;
using service_ipc::testing::ScriptedService;

const std::string kInstallerBytes = "installer of this build";
const std::string kKernelDigest(64, 'b');

std::string digest_of(const std::string& bytes) {
  auto d = base::crypto::sha256(base::crypto::ByteView(reinterpret_cast<const std::uint8_t*>(bytes.data()), bytes.size()));
  return hex_lower(d);
}

class Readiness : public ::testing::Test {
 protected:
  void SetUp() override {
    services_.add_running(service_ipc::service_name(), static_cast<std::uint32_t>(::getpid()));
    programs_.results["sc.exe"] = platform::ProgramResult{1060, false, "", "", false};
  }
  void ship_installer(const std::string& bytes) {
    auto dir = dir_.path() / "resources" / "windows-tun";
    std::filesystem::create_directories(dir);
    std::ofstream(dir / "pelk-service-install.exe") << bytes;
  }
  ReadinessEnv env() {
    return ReadinessEnv{paths_, link_, programs_, [this] { return running_; },
                        R"({"pelk-service-install.exe":")" + digest_of(kInstallerBytes) + R"("})",
                        records_};
  }
  void answer_ready(ScriptedService& service) {
    service.answer("/magic", ScriptedAnswer{200, ""});
    service.answer_envelope("/version", 0, "",
                            R"({"build_version":"2.7.6","protocol":{"epoch":2,"revision":5},"min_client_revision":5})");
    service.answer_envelope(
        "/installation", 0, "",
        R"({"service_sha256":"0","protocol":{"build_version":"2.7.6","protocol":{"epoch":2,"revision":5},)"
        R"("min_client_revision":5},"cores":[{"name":"pelk.exe","availability":{"state":"ready"}}],"core_busy":false})");
  }

  platform::TempDir dir_;
  platform::FakePaths paths_{dir_.path()};
  std::unique_ptr<platform::NamedPipes> pipes_ = platform::make_unix_named_pipes(paths_);
  platform::FakeServiceManager services_;
  platform::FakeSystemPrograms programs_;
  // Patient, so that a loaded machine never turns one read into two.
  service_ipc::ServiceLink link_{*pipes_, services_, service_ipc::TransportSettings{.default_timeout = std::chrono::seconds(10)}};
  bool running_ = false;
  std::string records_ = R"([{"id":"pelk","sha256":")" + kKernelDigest + R"(","version":"1"}])";
};

TEST_F(Readiness, EachFindingGivesItsStateAndMessage) {
  // Installer missing: nothing can be offered.
  running_ = true;
  auto missing = service_readiness(env());
  EXPECT_EQ(missing, (ServiceStatus{"请安装或更新后台服务", false, false, true, false, false, ServiceState::kUnavailable}));
  running_ = false;
  ship_installer("altered installer");
  EXPECT_EQ(service_readiness(env()),
            (ServiceStatus{"请安装或更新后台服务", false, false, false, false, false, ServiceState::kUnavailable}));

  ship_installer(kInstallerBytes);
  // No pipe, sc.exe says not registered.
  EXPECT_EQ(service_readiness(env()),
            (ServiceStatus{"请安装或更新后台服务", true, false, false, true, false, ServiceState::kNotInstalled}));
  {
    ScriptedService service(*pipes_);
    answer_ready(service);
    EXPECT_EQ(service_readiness(env()), (ServiceStatus{"后台服务已就绪", true, true, false, false, false, ServiceState::kReady}));
    auto seen = service.seen();
    ASSERT_EQ(seen.size(), 4u);
    EXPECT_EQ(seen.back().body, R"([{"name":"pelk.exe","sha256":")" + kKernelDigest + R"("}])");
    records_ = R"([{"id":"other","sha256":"x"}])";
    EXPECT_EQ(service_readiness(env()),
              (ServiceStatus{"请安装或更新后台服务", true, false, false, true, false, ServiceState::kUnavailable}));
  }
  EXPECT_EQ(encode_service_status(ServiceStatus{"m", true, false, true, true, false, ServiceState::kNeedsUpdate}).dump(),
            R"({"state":"needsUpdate","packaged":true,"ready":false,"running":true,"needsApproval":true,)"
            R"("switchProtection":false,"message":"m"})");
}

TEST(StatusCache, ComputesOnceRefreshReplacesAndAFailedComputationLeavesItEmpty) {
  base::Runtime runtime({.workers = 2, .blocking_threads = 2});
  base::Gate gate;
  std::shared_ptr<const ServiceStatus> slot;
  std::atomic<int> computed{0};
  ServiceState next = ServiceState::kNotInstalled;
  ReadinessJob job = [&] {
    ++computed;
    ServiceStatus s;
    s.state = next;
    return s;
  };
  ReadinessJob failing = []() -> ServiceStatus { throw std::runtime_error("lost"); };
  ServiceStatusCache cache{gate, slot};

  auto failed = runtime.run_to_completion(service_status_cached(runtime, cache, failing));
  ASSERT_TRUE(failed);
  EXPECT_EQ(failed->error().text, "读取服务状态失败");
  EXPECT_EQ(slot, nullptr);

  auto first = runtime.run_to_completion(service_status_cached(runtime, cache, job));
  auto second = runtime.run_to_completion(service_status_cached(runtime, cache, job));
  ASSERT_TRUE(first && second && *first && *second);
  EXPECT_EQ((*second)->state, ServiceState::kNotInstalled);
  EXPECT_EQ(computed, 1);

  next = ServiceState::kReady;
  auto fresh = runtime.run_to_completion(refresh_service_status(runtime, cache, job));
  ASSERT_TRUE(fresh && *fresh);
  EXPECT_EQ((*fresh)->state, ServiceState::kReady);
  auto cached = runtime.run_to_completion(service_status_cached(runtime, cache, job));
  EXPECT_EQ((**cached).state, ServiceState::kReady);
  EXPECT_EQ(computed, 2);
}

}  // namespace
}  // namespace engine
