// The pipe client against a scripted service in this process: who it talks to, what it sends,
// what it sends again, and what it makes of the answers.
#include "engine/service_ipc/pipe_client.h"

#include <unistd.h>

#include <algorithm>

#include <gtest/gtest.h>

#include "engine/service_ipc/testing/scripted_service.h"
#include "platform/fakes/paths_fake.h"
#include "platform/fakes/service_manager_fake.h"
#include "platform/fakes/temp_dir.h"

namespace engine::service_ipc {
namespace {

using testing::ScriptedAnswer;
using testing::ScriptedService;

const ClientCredentials kCredentials{WindowsIdentity{"S-1-5-21-1-1000"}, "/data/root", "ab12"};
const char* kSnapshot =
    R"({"is_active":false,"service_state":"Running","restart_count":0,"desired_core_should_be_running":false,)"
    R"("desired_generation":0,"desired_updated_at":0})";

class PipeClient : public ::testing::Test {
 protected:
  void SetUp() override { services_.add_running(service_name(), static_cast<std::uint32_t>(::getpid())); }

  platform::TempDir dir_;
  platform::FakePaths paths_{dir_.path()};
  std::unique_ptr<platform::NamedPipes> pipes_ = platform::make_unix_named_pipes(paths_);
  platform::FakeServiceManager services_;
  // Patient, so that a loaded machine never turns one read into two.
  ServiceLink link_{*pipes_, services_, TransportSettings{.default_timeout = std::chrono::seconds(10)}};
};

TEST_F(PipeClient, ProbesWithTheProofAndSendsTypedRequestsWithTheProtocolOnly) {
  ScriptedService service(*pipes_);
  service.answer("/magic", ScriptedAnswer{403, "{}"});  // any answer counts as reachable
  service.answer_envelope("/status", 0, "", kSnapshot);
  auto status = link_.get_service_status(kCredentials);
  ASSERT_TRUE(status) << status.error().text;
  ASSERT_TRUE(status->data);
  EXPECT_EQ(status->data->service_state, HostState::kRunning);

  auto seen = service.seen();
  ASSERT_EQ(seen.size(), 2u);
  EXPECT_EQ(seen[0].method, "GET");
  EXPECT_EQ(seen[0].path, "/magic");
  EXPECT_EQ(seen[0].header("X-IPC-Magic"), kPeerProofSentence);
  EXPECT_FALSE(seen[0].has_header("X-Rezoz-Avudi-Service-Protocol"));
  EXPECT_EQ(seen[1].method, "GET");
  EXPECT_EQ(seen[1].path, "/status");
  EXPECT_EQ(seen[1].header("X-Rezoz-Avudi-Service-Protocol"), "2.5");
  EXPECT_FALSE(seen[1].has_header("X-IPC-Magic"));
  EXPECT_EQ(seen[1].body, encode_envelope(kCredentials, std::nullopt, nullptr));
  // The probe's connection carried the request too.
  EXPECT_EQ(service.connections(), 1);
}

TEST_F(PipeClient, StopAndStartCarryTheirBodies) {
  ScriptedService service(*pipes_);
  service.answer("/magic", ScriptedAnswer{200, ""});
  service.answer_envelope("/clash/stop", 0, "", "null");
  service.answer_envelope("/clash/start", 0, "",
                          R"({"session":{"generation":3},"proxy_outcome":{"status":"not_requested"}})");
  service.answer_envelope("/clash/logs", 0, "", R"(["line"])");
  auto stopped = link_.stop_hosted_core(kCredentials, std::nullopt);
  ASSERT_TRUE(stopped) << stopped.error().text;
  auto stopped_session = link_.stop_hosted_core(kCredentials, SessionRef{3, "tok"});
  ASSERT_TRUE(stopped_session) << stopped_session.error().text;
  StartPayload payload{RuntimeBundle{"y", {}, {}, "/p"}, "tok", std::nullopt};
  auto started = link_.start_hosted_core(kCredentials, payload);
  ASSERT_TRUE(started) << started.error().text;
  EXPECT_EQ(started->data->session.generation, 3u);
  auto logs = link_.get_hosted_core_logs(kCredentials);
  ASSERT_TRUE(logs) << logs.error().text;
  EXPECT_EQ(*logs->data, LogLines{"line"});

  auto seen = service.seen();
  ASSERT_EQ(seen.size(), 8u);
  EXPECT_EQ(seen[1].method, "DELETE");
  EXPECT_EQ(seen[1].body, R"({"credentials":{"app_data_dir":"/data/root","identity":{"Windows":{"sid":"S-1-5-21-1-1000"}},"token":"ab12"},"payload":null})");
  EXPECT_EQ(seen[3].body, encode_envelope(kCredentials, SessionRef{3, "tok"}, nullptr));
  EXPECT_EQ(seen[5].method, "POST");
  EXPECT_EQ(seen[5].body, encode_envelope(kCredentials, std::nullopt, write_start_payload(payload)));
  EXPECT_EQ(seen[7].path, "/clash/logs");
}

TEST_F(PipeClient, RefusesAPipeServedByAnotherProcessBeforeSendingAnything) {
  struct Case {
    const char* name;
    std::uint32_t pid;
    std::string account;
    bool passes;
  };
  const auto self = static_cast<std::uint32_t>(::getpid());
  const std::vector<Case> cases = {
      {"registered process", self, "LocalSystem", true},
      {"account in capitals", self, "NT AUTHORITY\\SYSTEM", true},
      {"another process", self + 1, "LocalSystem", false},
      {"another account", self, "NT AUTHORITY\\LocalService", false},
  };
  ScriptedService service(*pipes_);
  service.answer_envelope("/status", 0, "", kSnapshot);
  for (const auto& c : cases) {
    platform::FakeServiceManager manager;
    manager.add_running(service_name(), c.pid, c.account);
    ServiceLink link(*pipes_, manager, TransportSettings{.default_timeout = std::chrono::seconds(10)});
    auto before = service.seen().size();
    auto status = link.get_service_status(kCredentials);
    EXPECT_EQ(status.has_value(), c.passes) << c.name;
    if (!c.passes) {
      EXPECT_EQ(status.error().text, std::string(kConnectFailedPrefix) + std::string(kServerMismatch)) << c.name;
      EXPECT_EQ(service.seen().size(), before) << c.name;
    }
  }
  platform::FakeServiceManager empty;
  EXPECT_EQ(verify_pipe_server_process(empty, self).error().text, std::string(kServiceQueryFailed) + service_name());
  empty.connect_error = platform::win::kAccessDenied;
  EXPECT_EQ(verify_pipe_server_process(empty, self).error().text, kScmConnectFailed);
  EXPECT_FALSE(verify_pipe_server_process(services_, 0));
}

// Counts the attempts to open a pipe.
class CountingPipes : public platform::NamedPipes {
 public:
  explicit CountingPipes(platform::NamedPipes& inner) : inner_(inner) {}
  platform::SysResult<platform::PipeConnection> connect(std::string_view name, std::chrono::milliseconds timeout) override {
    ++connects;
    return inner_.connect(name, timeout);
  }
  platform::SysResult<std::unique_ptr<platform::PipeServer>> listen(std::string_view name) override {
    return inner_.listen(name);
  }
  int connects = 0;

 private:
  platform::NamedPipes& inner_;
};

TEST_F(PipeClient, AnAbsentPipeFailsToConnectWithoutWaitingForAService) {
  CountingPipes pipes(*pipes_);
  // Every attempt is made however slowly a loaded machine lets them fail.
  TransportSettings settings;
  settings.retry_delay = std::chrono::milliseconds(1);
  settings.obtain_limit = std::chrono::seconds(60);
  ServiceLink link(pipes, services_, settings);
  auto status = link.get_service_status(kCredentials);
  ASSERT_FALSE(status);
  EXPECT_TRUE(status.error().text.starts_with(kConnectFailedPrefix)) << status.error().text;
  EXPECT_NE(status.error().text.find("(os error 2)"), std::string::npos) << status.error().text;
  // The opening's own attempts, and no request-level retries on top of them.
  EXPECT_EQ(pipes.connects, static_cast<int>(TransportSettings{}.open_attempts));
}

// A start or stop that may have reached the service is never sent again; a read may be.
TEST_F(PipeClient, OnlyReadsAreSentAgainAfterAnExchangeFailed) {
  ScriptedService service(*pipes_);
  service.answer("/magic", ScriptedAnswer{200, ""});
  service.answer("/clash/start", ScriptedAnswer{200, "", false, true});
  service.answer("/clash/stop", ScriptedAnswer{200, "", false, true});
  service.answer("/status", ScriptedAnswer{200, "", false, true});
  TransportSettings quick;
  quick.retry_delay = std::chrono::milliseconds(1);
  quick.default_timeout = std::chrono::seconds(10);
  ServiceLink link(*pipes_, services_, quick);
  auto count = [&](const std::string& path) {
    auto paths = service.paths_seen();
    return std::count(paths.begin(), paths.end(), path);
  };
  EXPECT_FALSE(link.start_hosted_core(kCredentials, StartPayload{}));
  EXPECT_EQ(count("/clash/start"), 1);
  EXPECT_FALSE(link.stop_hosted_core(kCredentials, std::nullopt));
  EXPECT_EQ(count("/clash/stop"), 1);
  EXPECT_FALSE(link.get_service_status(kCredentials));
  EXPECT_EQ(count("/status"), 1 + static_cast<long>(kMaxRetries));
}

// A start never rides on the probe's kept connection, which the service may be closing: it goes
// out once on a fresh connection. A read reuses a kept one, or replaces it when it was closed.
TEST_F(PipeClient, RequestsThatChangeSomethingGoOutOnAFreshConnection) {
  ScriptedService service(*pipes_);
  service.answer("/magic", ScriptedAnswer{200, "", false, false, true});
  service.answer_envelope("/clash/start", 0, "",
                          R"({"session":{"generation":1},"proxy_outcome":{"status":"applied"}})");
  auto started = link_.start_hosted_core(kCredentials, StartPayload{});
  ASSERT_TRUE(started) << started.error().text;
  EXPECT_EQ(started->data->proxy_outcome.status, ProxyApplyOutcome::Status::kApplied);
  EXPECT_EQ(service.paths_seen(), (std::vector<std::string>{"/magic", "/clash/start"}));
  EXPECT_EQ(service.connections(), 2);

  service.answer_envelope("/status", 0, "", kSnapshot);
  auto status = link_.get_service_status(kCredentials);
  ASSERT_TRUE(status) << status.error().text;
  EXPECT_TRUE(status->data);
}

TEST_F(PipeClient, ASilentServiceTimesOutAndATruncatedAnswerGivesNoRecord) {
  ScriptedService service(*pipes_);
  service.answer("/magic", ScriptedAnswer{200, "", true, false});
  // The build's request limit, met by a service that never answers.
  TransportSettings quick;
  quick.retry_delay = std::chrono::milliseconds(1);
  quick.max_retries = 1;
  ServiceLink link(*pipes_, services_, quick);
  auto silent = link.get_service_status(kCredentials);
  ASSERT_FALSE(silent);
  EXPECT_EQ(silent.error().text, std::string(kConnectFailedPrefix) + "the service did not answer within 50 ms");

  // Answers that do come are read on the patient link, so only their content decides.
  service.answer("/magic", ScriptedAnswer{200, ""});
  service.answer("/status", ScriptedAnswer{200, R"({"code":0,"message":"","data":{"is_active":tr)"});
  auto truncated = link_.get_service_status(kCredentials);
  ASSERT_FALSE(truncated);
  EXPECT_NE(truncated.error().text.find("syntax error"), std::string::npos) << truncated.error().text;
  service.answer("/status", ScriptedAnswer{200, R"({"code":0,"message":"","data":{"is_active":"yes"}})"});
  auto typed = link_.get_service_status(kCredentials);
  ASSERT_FALSE(typed);
  EXPECT_EQ(typed.error().text, "invalid type: string \"yes\", expected a boolean");
}

TEST_F(PipeClient, AnAnswerOverTheCapIsRefusedUnreadWhateverItsFramingAndOneAtTheCapIsTaken) {
  ScriptedService service(*pipes_);
  service.answer("/magic", ScriptedAnswer{200, ""});
  // A valid status answer padded with white space to exactly `size` bytes.
  auto padded = [](std::size_t size) {
    std::string body = std::string(R"({"code":0,"message":"","data":)") + kSnapshot + "}";
    body.resize(size, ' ');
    return body;
  };
  for (bool chunked : {false, true}) {
    SCOPED_TRACE(chunked ? "chunked" : "with its length");
    ScriptedAnswer at{200, padded(kAnswerCapBytes)};
    at.chunked = chunked;
    service.answer("/status", at);
    auto taken = link_.get_service_status(kCredentials);
    ASSERT_TRUE(taken) << taken.error().text;
    EXPECT_TRUE(taken->data);

    ScriptedAnswer over{200, padded(kAnswerCapBytes + 1)};
    over.chunked = chunked;
    service.answer("/status", over);
    const auto asked = service.paths_seen().size();
    auto refused = link_.get_service_status(kCredentials);
    ASSERT_FALSE(refused);
    // Told as the other failures of the service link are, in the user's words.
    EXPECT_EQ(refused.error().text, "后台服务的答复超过 8388608 字节，未予读取");
    // Asking again would only bring the same answer.
    auto paths = service.paths_seen();
    EXPECT_EQ(std::count(paths.begin() + static_cast<std::ptrdiff_t>(asked), paths.end(), "/status"), 1);
  }
}

}  // namespace
}  // namespace engine::service_ipc
