/*
 * Checks how the engine state is worked out from two sources, the session of a hosted kernel and
 * the local kernel slot. The fixture fills either source directly, with real shell processes as
 * local kernels and plain records as sessions. Each test then asks for the status, the controller
 * or the network owner and compares the answers. The order of calls counts where a kernel has
 * died, because the status query empties the slot and a later query no longer finds that kernel.
 */
#include "engine/engine_state.h"

#include <gtest/gtest.h>

#include "engine/kernel_config.h"

namespace engine {
namespace {

using namespace std::chrono_literals;

// Both output streams go to the null device, so nothing has to read them while the script runs.
base::Child spawn_sh(const std::string& script) {
  base::ProcessOptions o;
  o.executable = "/bin/sh";
  o.args = {"-c", script};
  o.stdout_mode = base::StreamMode::kNull;
  o.stderr_mode = base::StreamMode::kNull;
  auto child = base::Child::spawn(o);
  if (!child) ADD_FAILURE() << child.error().text;
  return std::move(*child);
}

// The secret is 64 copies of `digit` and the next field its first 16, so endpoint('a') and
// endpoint('b') differ in both and a plain comparison tells which kernel was answered for.
ControllerEndpoint endpoint(char digit) {
  std::string secret(64, digit);
  return ControllerEndpoint{"127.0.0.1:9", secret, secret.substr(0, 16), {}};
}

class EngineStateTest : public ::testing::Test {
 protected:
  // A local kernel in the slot: a shell that runs `script`.
  std::shared_ptr<KernelChild> put_local(const std::string& script, bool with_endpoint = true, bool with_owner = true) {
    // The four empty initialisers are the threads, endpoint, owner and instance record; endpoint
    // and owner are filled in below when asked for.
    auto kernel = std::make_shared<KernelChild>(KernelChild{spawn_sh(script), share_config_text("local-config"), {}, {}, {}, {}});
    if (with_endpoint) kernel->endpoint = endpoint('a');
    if (with_owner) kernel->owner = std::make_shared<NetworkOwnerGuard>();
    // The slot and the returned pointer share one kernel, so a test that watches the owner expire
    // drops its own copy first.
    engine_.local_kernel = kernel;
    return kernel;
  }

  // Each call puts a new session in place of the former one; token and generation keep their
  // defaults.
  void put_session(bool tun) {
    auto session = std::make_shared<ServiceSession>();
    session->endpoint = endpoint('b');
    session->config = "hosted-config";
    session->tun = tun;
    session->owner = std::make_shared<NetworkOwnerGuard>();
    service_.service_session->session = session;
  }

  engine::Runtime engine_;
  tun_service::Runtime service_;
};

TEST(EngineStatusJson, KeysInTheirOrderAndAbsentValuesAsNull) {
  EXPECT_EQ(write_engine_status(EngineStatus{}),
            R"({"running":false,"engine":null,"exitCode":null,"mode":null,"tun":false,"serviceHosted":false,"restarted":false})");
  EngineStatus s;
  s.running = true;
  s.engine = "pelk";
  // A negative code shows that the number is written signed and unchanged.
  s.exit_code = -3;
  s.mode = "tun";
  s.tun = true;
  s.service_hosted = true;
  EXPECT_EQ(write_engine_status(s),
            R"({"running":true,"engine":"pelk","exitCode":-3,"mode":"tun","tun":true,"serviceHosted":true,"restarted":false})");
  // Looked up by key, because the value form sorts its keys and so has no order of its own to
  // check.
  EXPECT_EQ(engine_status_json(s)["exitCode"], -3);
}

// With no session and an empty slot, the status and owner queries still succeed, with a default
// record and an empty optional; only the controller look-up is an error.
TEST_F(EngineStateTest, NothingRunning) {
  EXPECT_EQ(*engine_runtime_state(engine_, service_), EngineStatus{});
  EXPECT_EQ(kernel_controller(engine_, service_).error().text, "内核未运行");
  auto owner = kernel_network_owner(engine_, service_);
  ASSERT_TRUE(owner);
  EXPECT_FALSE(owner->has_value());
  // The callback would answer true, so the false below, together with this flag, shows that it was
  // never called.
  bool asked = false;
  auto switched = hot_switch_local_kernel(engine_, "new", [&](auto&&...) -> base::Result<bool> {
    asked = true;
    return true;
  });
  EXPECT_EQ(switched, false);
  EXPECT_FALSE(asked);
}

TEST_F(EngineStateTest, AKernelThatDiedIsReportedOnceWithItsExitCodeAndLetsGoOfItsOwner) {
  auto kernel = put_local("exit 7");
  std::weak_ptr<NetworkOwnerGuard> owner = kernel->owner;
  // The test gives up its own share, so the slot is left as the kernel's holder and the expiry
  // checked below depends on it.
  kernel.reset();
  // Waiting here settles the exit before any query, so the results do not depend on how fast the
  // shell ends.
  ASSERT_TRUE(engine_.local_kernel->child.wait_for(60s).has_value());  // it ends by itself

  // The controller look-up leaves the slot alone.
  EXPECT_EQ(kernel_controller(engine_, service_).error().text, "内核已退出");
  EXPECT_TRUE(engine_.local_kernel);

  // This query delivers code 7 and clears the slot, which also releases the owner; the next one
  // therefore finds nothing and reports a null exitCode.
  auto first = engine_runtime_state(engine_, service_);
  ASSERT_TRUE(first) << first.error().text;
  EXPECT_FALSE(first->running);
  EXPECT_EQ(first->exit_code, 7);
  EXPECT_FALSE(engine_.local_kernel);
  EXPECT_TRUE(owner.expired());

  auto second = core_runtime(engine_, service_);
  ASSERT_TRUE(second);
  EXPECT_TRUE((*second)["exitCode"].is_null());
  EXPECT_EQ((*second)["running"], false);
}

TEST_F(EngineStateTest, ARunningLocalKernel) {
  // The sleep outlasts the checks, yet ends by itself should a failed assertion skip the stop at
  // the end.
  put_local("sleep 30");
  auto state = engine_runtime_state(engine_, service_);
  ASSERT_TRUE(state);
  EXPECT_TRUE(state->running);
  EXPECT_EQ(state->engine, "pelk");
  EXPECT_FALSE(state->mode.has_value());
  EXPECT_FALSE(state->tun || state->service_hosted || state->restarted);
  EXPECT_EQ(*kernel_controller(engine_, service_), endpoint('a'));

  auto owner = kernel_network_owner(engine_, service_);
  ASSERT_TRUE(owner && owner->has_value());
  EXPECT_EQ((*owner)->config, "local-config");
  // Compares pointers: the caller gets a share of the kernel's own guard, which prolongs the same
  // ownership.
  EXPECT_EQ((*owner)->owner, engine_.local_kernel->owner);
  EXPECT_FALSE((*owner)->hosted);

  // Stopping ends the process but does not empty the slot, so the child can still be asked for its
  // exit status.
  stop_kernel_child(*engine_.local_kernel);
  EXPECT_TRUE(engine_.local_kernel->child.status().has_value());
}

TEST_F(EngineStateTest, MissingControllerOrOwnerHaveTheirTexts) {
  // The kernel runs here, so the errors come from the absent fields and differ from the text for
  // no kernel at all.
  put_local("sleep 30", /*with_endpoint=*/false, /*with_owner=*/false);
  EXPECT_EQ(kernel_controller(engine_, service_).error().text, "当前内核没有控制接口");
  EXPECT_EQ(kernel_network_owner(engine_, service_).error().text, "当前内核缺少网络所有权");
}

TEST_F(EngineStateTest, AHostedKernelTakesPrecedenceAndTheLocalSlotIsLeftAlone) {
  // A finished local kernel with code 3 makes a mix-up visible: the code would appear in the
  // status if the slot were consulted.
  put_local("exit 3");
  ASSERT_TRUE(engine_.local_kernel->child.wait_for(60s).has_value());  // it ends by itself
  for (bool tun : {false, true}) {
    put_session(tun);
    auto state = engine_runtime_state(engine_, service_);
    ASSERT_TRUE(state);
    EXPECT_TRUE(state->running);
    EXPECT_TRUE(state->service_hosted);
    EXPECT_EQ(state->tun, tun);
    EXPECT_EQ(state->mode, tun ? "tun" : "local");
    EXPECT_FALSE(state->exit_code.has_value());
    EXPECT_EQ(*kernel_controller(engine_, service_), endpoint('b'));
    auto owner = kernel_network_owner(engine_, service_);
    ASSERT_TRUE(owner && owner->has_value());
    EXPECT_TRUE((*owner)->hosted);
    EXPECT_EQ((*owner)->config, "hosted-config");
    EXPECT_EQ((*owner)->tun, tun);
  }
  // A status query that looked at the slot would have cleared the dead kernel, as in the test of
  // exit code 7.
  EXPECT_TRUE(engine_.local_kernel);
}

TEST_F(EngineStateTest, HotSwitchReplacesTheConfigurationOnlyWhenTheKernelTookIt) {
  put_local("sleep 30");
  std::string seen_old, seen_new;
  // Builds a callback that checks the endpoint, records both texts and gives a fixed answer.
  // `result` is captured by copy because the callback outlives this call's parameter.
  auto answer = [&](base::Result<bool> result) {
    return [&, result](const ControllerEndpoint& e, const std::string& old_config, const std::string& new_config) {
      EXPECT_EQ(e, endpoint('a'));
      seen_old = old_config;
      seen_new = new_config;
      return result;
    };
  };
  EXPECT_EQ(hot_switch_local_kernel(engine_, "second", answer(false)), false);
  EXPECT_EQ(*engine_.local_kernel->config, "local-config");
  EXPECT_EQ(hot_switch_local_kernel(engine_, "second", answer(base::fail("内核拒绝线路热更新"))).error().text,
            "内核拒绝线路热更新");
  EXPECT_EQ(*engine_.local_kernel->config, "local-config");
  EXPECT_EQ(hot_switch_local_kernel(engine_, "second", answer(true)), true);
  // The last call still saw the first text as the old one, so neither the false answer nor the
  // error had stored "second".
  EXPECT_EQ(seen_old, "local-config");
  EXPECT_EQ(seen_new, "second");
  EXPECT_EQ(*engine_.local_kernel->config, "second");
  stop_kernel_child(*engine_.local_kernel);
}

}  // namespace
}  // namespace engine
