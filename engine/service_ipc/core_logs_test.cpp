// The kernel log while the background service hosts the kernel: asked of the service through the
// link, never while a start, stop or switch holds the session.
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <mutex>

#include <gtest/gtest.h>

#include "engine/engine_state.h"
#include "engine/service_ipc/hosted_kernel.h"
#include "engine/service_ipc/testing/scripted_service.h"
#include "platform/fakes/paths_fake.h"
#include "platform/fakes/service_manager_fake.h"
#include "platform/fakes/temp_dir.h"
#include "platform/file_security.h"

namespace engine::service_ipc {
namespace {

using testing::ScriptedAnswer;
using testing::ScriptedService;

class HostedCoreLogs : public ::testing::Test {
 protected:
  void SetUp() override {
    services_.add_running(service_name(), static_cast<std::uint32_t>(::getpid()));
    const auto work_dir = dir_.path() / "data" / "cores" / "pelk.exe";
    std::filesystem::create_directories(work_dir);
    std::ofstream(work_dir / "runtime.log", std::ios::binary) << "local kernel\n";
    log_.push_line("client line");
  }
  CoreLogsEnv env() { return CoreLogsEnv{paths_, service_, link_, security_, log_}; }
  void host_session() { service_.service_session->session = std::make_shared<ServiceSession>(); }
  static long log_requests(const ScriptedService& service) {
    const auto paths = service.paths_seen();
    return std::count(paths.begin(), paths.end(), "/clash/logs");
  }

  platform::TempDir dir_;
  platform::FakePaths paths_{dir_.path()};
  std::unique_ptr<platform::NamedPipes> pipes_ = platform::make_unix_named_pipes(paths_);
  platform::FakeServiceManager services_;
  ServiceLink link_{*pipes_, services_, TransportSettings{.default_timeout = std::chrono::seconds(10)}};
  platform::LinuxFileSecurity security_;
  tun_service::Runtime service_;
  ConnectionLog log_;
};

TEST_F(HostedCoreLogs, AreReadFromTheServiceUnlessNoSessionIsFree) {
  ScriptedService service(*pipes_);
  service.answer("/magic", ScriptedAnswer{200, ""});
  service.answer_envelope("/clash/logs", 0, "", R"(["hosted one","hosted two"])");

  // No hosted kernel: the local log, without asking the service.
  auto local = read_core_logs(env());
  ASSERT_TRUE(local) << local.error().text;
  EXPECT_EQ(*local, "local kernel\nclient line");
  EXPECT_EQ(log_requests(service), 0);

  host_session();
  auto hosted = read_core_logs(env());
  ASSERT_TRUE(hosted) << hosted.error().text;
  EXPECT_EQ(*hosted, "hosted one\nhosted two\nclient line");
  EXPECT_EQ(log_requests(service), 1);

  {
    // A start, stop or switch holding the session: the local file is read instead of waiting.
    std::lock_guard busy(service_.service_session->lock);
    auto busy_read = read_core_logs(env());
    ASSERT_TRUE(busy_read) << busy_read.error().text;
    EXPECT_EQ(*busy_read, "local kernel\nclient line");
    EXPECT_EQ(log_requests(service), 1);
  }

  service.answer_envelope("/clash/logs", 7, "后台服务未返回结果", "null");
  auto failed = read_core_logs(env());
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().text, "后台服务未返回结果");
}

}  // namespace
}  // namespace engine::service_ipc
