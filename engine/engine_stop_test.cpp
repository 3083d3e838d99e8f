/*
 * Runs the stop against a fixture that is itself the neighbours: it records each call and can make
 * the proxy release or the service stop fail. The local kernel is a real sleeping process, so its
 * end is checked by process id and not just by the emptied slot. The recorded calls show both the
 * order of the steps and where a failure cut them short.
 */
#include "engine/engine_stop.h"

#include <signal.h>

#include <cerrno>
#include <future>
#include <stdexcept>

#include <gtest/gtest.h>

#include "base/process_table.h"

namespace engine {
namespace {

using namespace std::chrono_literals;

// Null when the process cannot be started; start_local turns that into -1, which the first test
// checks for.
std::shared_ptr<KernelChild> sleeping_child() {
  base::ProcessOptions o;
  o.executable = "/bin/sleep";
  o.args = {"30"};
  o.stdout_mode = base::StreamMode::kNull;
  o.stderr_mode = base::StreamMode::kNull;
  auto child = base::Child::spawn(o);
  if (!child) return nullptr;
  auto kernel = std::make_shared<KernelChild>(KernelChild{std::move(*child), {}, {}, {}, {}, {}});
  return kernel;
}

// Records each neighbour the stop reaches, in order; the proxy and the service may be told to fail.
struct EngineStop : ::testing::Test, StopNeighbours {
  engine::Runtime engine;
  tun_service::Runtime service;
  std::vector<std::string> calls;
  std::optional<std::string> release_error;
  std::optional<std::string> service_error;
  // `generation` is left at its default, the process-wide counter, so its value carries over
  // between tests and is compared with an earlier reading.
  EngineStopEnv env{engine, service, *this};

  void cancel_latency_tests() override { calls.push_back("latency"); }
  void disable_proxy_guard() override { calls.push_back("guard"); }
  base::Status release_system_proxy() override {
    calls.push_back("proxy");
    if (release_error) return base::fail(*release_error);
    return {};
  }
  base::Status stop_service_kernel() override {
    calls.push_back("service");
    if (service_error) return base::fail(*service_error);
    // Reached only on success, so a refused stop leaves the session in place.
    service.service_session->session.reset();
    return {};
  }
  pid_t start_local() {
    engine.local_kernel = sleeping_child();
    return engine.local_kernel ? engine.local_kernel->child.pid() : -1;
  }
};

TEST_F(EngineStop, StopsEverythingInItsFixedOrder) {
  auto pid = start_local();
  ASSERT_GT(pid, 0);
  auto owner = std::make_shared<NetworkOwnerGuard>();
  auto session = std::make_shared<ServiceSession>();
  session->owner = owner;
  service.service_session->session = session;
  // This reset and the one of `owner` leave the stored session as the guard's only holder. The
  // expiry then shows that stop_kernel also let go of the share it takes.
  session.reset();
  std::weak_ptr<NetworkOwnerGuard> watch = owner;
  owner.reset();

  ASSERT_TRUE(stop_engine(env));
  EXPECT_EQ(calls, (std::vector<std::string>{"guard", "latency", "proxy", "service"}));
  EXPECT_FALSE(engine.local_kernel);
  EXPECT_TRUE(base::process_ended(pid));
  EXPECT_TRUE(watch.expired());
}

TEST_F(EngineStop, KeepingTheNetworkOnlyEndsTheKernels) {
  auto pid = start_local();
  ASSERT_TRUE(stop_kernel(env, true));
  // The guard, the latency tests and the proxy are passed over when the network is kept.
  EXPECT_EQ(calls, std::vector<std::string>{"service"});
  EXPECT_TRUE(base::process_ended(pid));
}

TEST_F(EngineStop, AFailedStepLeavesTheKernelsRunning) {
  auto pid = start_local();
  release_error = "代理恢复失败";
  auto failed = stop_engine(env);
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().text, "代理恢复失败");
  EXPECT_TRUE(engine.local_kernel);
  // The failed release ended the stop, so "service" is absent and the local kernel was not
  // touched.
  EXPECT_EQ(calls, (std::vector<std::string>{"guard", "latency", "proxy"}));

  release_error.reset();
  service_error = "服务拒绝停止";
  // This session has no owner, so the share stop_kernel takes is null.
  service.service_session->session = std::make_shared<ServiceSession>();
  failed = stop_engine(env);
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().text, "服务拒绝停止");
  EXPECT_TRUE(engine.local_kernel);
  EXPECT_TRUE(service.service_session->session);
  EXPECT_FALSE(base::process_ended(pid));

  // Repeatable once the fault is gone.
  service_error.reset();
  ASSERT_TRUE(stop_engine(env));
  EXPECT_TRUE(base::process_ended(pid));
}

TEST_F(EngineStop, ShutdownWaitsForTheGateAndAdvancesTheGeneration) {
  base::Runtime runtime;
  engine::ConnectionGate gate;
  // Holding the gate's permit keeps the shutdown suspended at its acquire.
  auto held = gate.gate.try_acquire();
  ASSERT_TRUE(held);
  auto before = connection_generation().load();
  auto done = boost::asio::co_spawn(runtime.executor(), shutdown_engine(runtime, gate, env), boost::asio::use_future);
  EXPECT_EQ(done.wait_for(300ms), std::future_status::timeout);
  // The guard is off before the wait; the rest waits for the gate.
  EXPECT_EQ(calls, std::vector<std::string>{"guard"});
  EXPECT_EQ(connection_generation().load(), before);
  held->release();
  ASSERT_EQ(done.wait_for(60s), std::future_status::ready);
  EXPECT_TRUE(done.get());
  EXPECT_EQ(connection_generation().load(), before + 1);
  // The guard is recorded twice: once before the wait for the gate and once by stop_kernel.
  EXPECT_EQ(calls, (std::vector<std::string>{"guard", "guard", "latency", "proxy", "service"}));
  EXPECT_FALSE(gate.gate.held());
}

}  // namespace
}  // namespace engine
