/*
 * Runs the readiness and TUN functions against a test kernel started with chosen faults, and
 * against a port where nothing listens. The hosted tests add a service runtime whose stored
 * session points at that same kernel, so they can compare what the kernel reports with what is
 * stored. Timed failures check that the full limit was waited, with no upper bound, because a
 * loaded machine may be slow.
 */
#include "engine/readiness.h"

#include <thread>

#include <gtest/gtest.h>

#include "engine/engine_state.h"
#include "engine/test_kernel.h"

namespace engine {
namespace {

using namespace std::chrono_literals;
using nlohmann::json;
using testing::RunningKernel;

// Requests to this endpoint get no answer at all, unlike those to a kernel that answers with an
// error status.
ControllerEndpoint nobody_listening() {
  ControllerEndpoint e;
  e.address = "127.0.0.1:" + std::to_string(testing::free_port());
  e.secret = std::string(64, 'a');
  e.session = e.secret.substr(0, 16);
  return e;
}

TEST(WaitControllerReady, SucceedsOnAnAnsweringKernelAtOnce) {
  RunningKernel kernel;
  ASSERT_TRUE(kernel.ready());
  // No time to wait and no pause between tries: only the first request can succeed.
  EXPECT_TRUE(wait_controller_ready(kernel.runtime.endpoint, {0ms, 0ms}));
}

TEST(WaitControllerReady, WaitsForALateControllerAndGivesUpOnAMissingOne) {
  // The wait starts before the controller listens. Its port can be taken by someone else in the
  // meantime; the kernel's log then says so, and only then is the kernel started again.
  for (int attempt = 1;; ++attempt) {
    // The kernel is handed over while its controller is still delayed by 400 ms, so the wait has
    // to retry.
    RunningKernel late(json{{"controller_delay_ms", 400}}, {}, RunningKernel::Until::kInboundsOpen);
    auto waited = wait_controller_ready(late.runtime.endpoint, {testing::kPatientLimit});
    // Attempts one and two may be repeated; the third falls through to the check whatever its
    // cause.
    if (!waited && late.controller_port_taken() && attempt < 3) continue;
    EXPECT_TRUE(waited) << late.output();
    break;
  }

  auto started = std::chrono::steady_clock::now();
  auto missing = wait_controller_ready(nobody_listening(), {500ms});
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().text, kControllerStartTimedOut);
  EXPECT_GE(std::chrono::steady_clock::now() - started, 500ms);
}

TEST(TunState, ReadsAppliesAndVerifiesTheSwitch) {
  RunningKernel kernel;
  ASSERT_TRUE(kernel.ready());
  const auto& e = kernel.runtime.endpoint;
  EXPECT_EQ(read_tun_state(e), false);
  ASSERT_TRUE(apply_tun_state(e, true));
  EXPECT_EQ(read_tun_state(e), true);
  ASSERT_TRUE(apply_tun_state(e, false));
  EXPECT_EQ(read_tun_state(e), false);
}

TEST(TunState, AKernelThatIgnoresTheSwitchIsCaught) {
  RunningKernel kernel(json{{"patch_tun_ignored", true}});
  ASSERT_TRUE(kernel.ready());
  // The PATCH itself succeeds; only reading the state back, still off, reveals that nothing
  // changed. A refused PATCH would give the status error instead.
  auto applied = apply_tun_state(kernel.runtime.endpoint, true);
  ASSERT_FALSE(applied);
  EXPECT_EQ(applied.error().text, kTunStateNotApplied);
}

TEST(TunState, FailuresOfTheRequestAndOfTheAnswer) {
  RunningKernel refusing(json{{"controller_status", 500}});
  ASSERT_TRUE(refusing.child);
  // Up once any status comes back.
  for (int i = 0; i < 100 && !controller_exchange(refusing.runtime.endpoint, {}); ++i) std::this_thread::sleep_for(50ms);
  // The status is tested before any read-back, so the error carries the 500 and not a complaint
  // about the TUN state.
  auto applied = apply_tun_state(refusing.runtime.endpoint, true);
  ASSERT_FALSE(applied);
  EXPECT_EQ(applied.error().text, std::string(kTunStatusPrefix) + "500");

  auto unreachable = apply_tun_state(nobody_listening(), true);
  ASSERT_FALSE(unreachable);
  EXPECT_EQ(unreachable.error().text, kTunRequestIncomplete);
}

TEST(WaitTunReady, ComparesTheConfiguredKeysByTypeAndValue) {
  RunningKernel kernel;  // reports tun {enable false, mtu 9000, auto-route false}
  ASSERT_TRUE(kernel.ready());
  const auto& e = kernel.runtime.endpoint;
  // Matching states pass at the first answer, however long the kernel takes to give it.
  EXPECT_TRUE(wait_tun_ready(e, false, R"({"mixed-port": 1})", {testing::kPatientLimit}));
  EXPECT_TRUE(wait_tun_ready(e, false, R"({"tun": {"mtu": 9000, "auto-route": false}})", {testing::kPatientLimit}));
  // A tun that is not an object counts as none, leaving only the enable state to compare.
  EXPECT_TRUE(wait_tun_ready(e, false, R"({"tun": "not an object"})", {testing::kPatientLimit}));

  struct Case {
    const char* config;
    bool enable;
  };
  // Three mismatches with the kernel's report: 9000.0 is a float where the kernel gives the
  // integer 9000, auto-route differs, and with an empty configuration the enable state alone is
  // wrong.
  for (auto c : {Case{R"({"tun": {"mtu": 9000.0}})", false}, Case{R"({"tun": {"auto-route": true}})", false},
                 Case{R"({})", true}}) {
    auto started = std::chrono::steady_clock::now();
    auto waited = wait_tun_ready(e, c.enable, c.config, {300ms});
    ASSERT_FALSE(waited) << c.config;
    EXPECT_EQ(waited.error().text, kTunNotReady);
    EXPECT_GE(std::chrono::steady_clock::now() - started, 300ms);
  }
  // Fails before the first request, so the 300 ms play no part.
  auto invalid = wait_tun_ready(e, false, "{not json", {300ms});
  ASSERT_FALSE(invalid);
  EXPECT_EQ(invalid.error().text, kTunConfigInvalid);
}

// A kernel together with a service runtime whose slot holds a session for it. The session takes
// its endpoint and configuration text from the kernel's own launch, so the two agree at the start.
struct HostedKernel {
  explicit HostedKernel(const json& faults = nullptr) : kernel(faults) {
    auto session = std::make_shared<ServiceSession>();
    session->endpoint = kernel.runtime.endpoint;
    session->config = kernel.runtime.text;
    service.service_session->session = session;
  }
  std::shared_ptr<ServiceSession> stored() { return service.service_session->session; }
  RunningKernel kernel;
  tun_service::Runtime service;
};

TEST(SwitchHostedTun, SwitchesTheKernelAndThenTheStoredSession) {
  HostedKernel hosted;
  ASSERT_TRUE(hosted.kernel.ready());
  ASSERT_TRUE(switch_hosted_tun(hosted.service, true));
  EXPECT_EQ(read_tun_state(hosted.kernel.runtime.endpoint), true);
  EXPECT_TRUE(hosted.stored()->tun);
  EXPECT_EQ(json::parse(hosted.stored()->config)["tun"]["enable"], true);

  // Already on: nothing is sent, the stored configuration is still brought in line.
  hosted.stored()->config = R"({"tun": {"enable": false, "mtu": 1500}})";
  // Both stored parts are now stale, and mtu 1500 is there to show that the update keeps the other
  // tun keys.
  hosted.stored()->tun = false;
  ASSERT_TRUE(switch_hosted_tun(hosted.service, true));
  EXPECT_EQ(json::parse(hosted.stored()->config), (json{{"tun", {{"enable", true}, {"mtu", 1500}}}}));
  EXPECT_TRUE(hosted.stored()->tun);
}

TEST(SwitchHostedTun, RestoresTheEarlierStateWhenTheKernelIgnoresTheChange) {
  HostedKernel hosted(json{{"patch_tun_ignored", true}});
  ASSERT_TRUE(hosted.kernel.ready());
  auto before = hosted.stored()->config;
  auto switched = switch_hosted_tun(hosted.service, true);
  ASSERT_FALSE(switched);
  // The ignored PATCH leaves TUN off. Restoring then asks for off, reads off back and counts as
  // done, which is why the message has both parts.
  EXPECT_EQ(switched.error().text, std::string(kTunStateNotApplied) + std::string(kTunRestored));
  EXPECT_EQ(hosted.stored()->config, before);
  EXPECT_FALSE(hosted.stored()->tun);
}

TEST(SwitchHostedTun, RefusesWithoutASessionOrAUsableStoredConfiguration) {
  tun_service::Runtime none;
  auto refused = switch_hosted_tun(none, true);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().text, kServiceKernelNotRunning);

  HostedKernel hosted;
  ASSERT_TRUE(hosted.kernel.ready());
  hosted.stored()->config = R"({"tun": true})";
  // The kernel is already off, so no PATCH is sent and the call gets as far as the stored
  // configuration, whose tun is not an object.
  auto invalid = switch_hosted_tun(hosted.service, false);
  ASSERT_FALSE(invalid);
  EXPECT_EQ(invalid.error().text, kRuntimeConfigInvalid);
  EXPECT_EQ(hosted.stored()->config, R"({"tun": true})");
}

}  // namespace
}  // namespace engine
