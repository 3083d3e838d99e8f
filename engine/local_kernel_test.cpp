#include "engine/local_kernel.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>

#include <cerrno>
#include <fstream>
#include <functional>
#include <future>
#include <thread>

#include <gtest/gtest.h>

#include "base/process_table.h"
#include "engine/app_services.h"
#include "engine/config_save.h"
#include "engine/connection_log.h"
#include "engine/engine_stop.h"
#include "engine/kernel_instance.h"
#include "engine/test_kernel.h"
#include "storage/private_store.h"

namespace engine {
namespace {

using namespace std::chrono_literals;
using nlohmann::json;

// Whether a listener could take the port now, as the kernel would: with address reuse, so the
// stopped kernel's connections still closing do not count.
bool can_bind_tcp(std::uint16_t port) {
  base::UniqueFd fd(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
  const int reuse = 1;
  ::setsockopt(fd.get(), SOL_SOCKET, SO_REUSEADDR, &reuse, sizeof reuse);
  sockaddr_in sa{};
  sa.sin_family = AF_INET;
  sa.sin_port = htons(port);
  ::inet_pton(AF_INET, "127.0.0.1", &sa.sin_addr);
  return ::bind(fd.get(), reinterpret_cast<sockaddr*>(&sa), sizeof sa) == 0;
}

// A client with the stand-in kernel installed; its mixed port plays the client's fixed port.
struct LocalStart : ::testing::Test, SystemProxyRelease {
  testing::Install install;
  std::uint16_t port = testing::free_port();
  engine::Lifecycle lifecycle;
  engine::Runtime engine;
  tun_service::Runtime service;
  std::unique_ptr<platform::Locks> locks = platform::make_linux_locks(install.paths);
  std::vector<std::string> calls;
  std::unique_ptr<platform::ChildProcesses> processes = platform::make_linux_child_processes();
  // The start's proxy release is recorded and may be told to fail.
  std::optional<std::string> release_error;
  base::Status release_system_proxy() override {
    if (release_error) return base::fail(*release_error);
    calls.push_back("release");
    return {};
  }
  // The stop's own neighbours are not what these tests look at.
  struct QuietStop final : StopNeighbours {
    void cancel_latency_tests() override {}
    void disable_proxy_guard() override {}
    base::Status release_system_proxy() override { return {}; }
    base::Status stop_service_kernel() override { return {}; }
  } quiet_stop;
  LocalStartEnv env{lifecycle, engine, service, install.paths, *locks, *processes, *this};
  EngineStopEnv stop{engine, service, quiet_stop};

  void SetUp() override {
    ASSERT_NE(port, 0);
    env.ports = ClientPorts{port, testing::free_port()};
    // The stand-in kernel answers, however slowly a loaded machine lets it start and reply.
    env.readiness = {testing::kPatientLimit, kControllerReadyPollInterval};
    env.controller_limits = testing::kPatientControllerLimits;
    env.test_options.time_limit = testing::kPatientLimit;
    env.test_options.env_add = install.control(json::object());
  }
  void script(const json& faults) { env.test_options.env_add = install.control(faults); }
  // Makes the running stand-in kernel exit with `code` (it reads its control file every 100 ms).
  void make_kernel_exit(int code) { script(json{{"exit_now", true}, {"exit_code", code}}); }
  base::Status start(json config = nullptr) {
    if (config.is_null()) config = testing::good_config(port);
    return start_local_kernel(env, LocalStartRequest{config.dump()});
  }
  pid_t pid() {
    std::lock_guard lock(engine.local_kernel_lock);
    return engine.local_kernel ? engine.local_kernel->child.pid() : -1;
  }
  // Waits until the last started kernel's configuration save has ended.
  void settle_save() {
    std::lock_guard lock(engine.local_kernel_lock);
    settle_config_save_locked(engine);
  }
  std::string stored_config() {
    auto stored = storage::read_private_cache(install.work_dir() / "config.yaml");
    EXPECT_TRUE(stored) << stored.error().text;
    return stored ? *stored : std::string();
  }
  bool owner_free() {
    auto other = platform::make_linux_locks(install.paths);
    return acquire_network_owner(install.paths, *other).has_value();
  }
  void TearDown() override { (void)stop_engine(stop); }
};

TEST_F(LocalStart, StartsTheKernelWithItsControllerReadyAndStopsItCompletely) {
  auto started = start();
  ASSERT_TRUE(started) << started.error().text;
  auto status = engine_runtime_state(engine, service);
  ASSERT_TRUE(status);
  EXPECT_TRUE(status->running);
  EXPECT_EQ(status->engine, "pelk");

  auto endpoint = kernel_controller(engine, service);
  ASSERT_TRUE(endpoint);
  // The limits the start was given ride on the endpoint every later caller gets.
  EXPECT_EQ(endpoint->limits, testing::kPatientControllerLimits);
  EXPECT_TRUE(controller_request(*endpoint, "/version", false));
  auto proxies = controller_request(*endpoint, "/proxies", false);
  ASSERT_TRUE(proxies);
  EXPECT_EQ((*proxies)["proxies"]["CORVANE"]["now"], "line-a");
  EXPECT_EQ(calls, std::vector<std::string>{"release"});

  // The runtime configuration with this start's controller is stored.
  settle_save();
  auto stored = storage::read_private_cache(install.work_dir() / "config.yaml");
  ASSERT_TRUE(stored) << stored.error().text;
  auto stored_config = json::parse(*stored);
  EXPECT_EQ(stored_config["external-controller"], endpoint->address);
  EXPECT_EQ(stored_config["secret"], endpoint->secret);
  EXPECT_TRUE(std::filesystem::exists(install.work_dir() / "runtime.log"));

  auto kernel_pid = pid();
  ASSERT_GT(kernel_pid, 0);
  EXPECT_FALSE(owner_free());
  EXPECT_FALSE(can_bind_tcp(port));

  auto before = connection_generation().load();
  engine::ConnectionGate gate;
  base::Runtime runtime;
  auto stopped = runtime.run_to_completion(shutdown_engine(runtime, gate, stop));
  ASSERT_TRUE(stopped);
  ASSERT_TRUE(*stopped) << stopped->error().text;
  EXPECT_EQ(connection_generation().load(), before + 1);
  EXPECT_TRUE(base::process_ended(kernel_pid));
  EXPECT_EQ(pid(), -1);
  EXPECT_TRUE(owner_free());
  EXPECT_TRUE(probe_port_free({"127.0.0.1", port, false}));
  EXPECT_TRUE(can_bind_tcp(port));
}

// The kernel is named in the data root while it runs, so a start after a killed client can end
// it; a clean stop removes the record.
TEST_F(LocalStart, TheRunningKernelIsRecordedUntilItStops) {
  ASSERT_TRUE(start());
  auto path = kernel_instance_path(install.paths);
  ASSERT_TRUE(path);
  auto text = storage::read_file_nofollow(*path);
  ASSERT_TRUE(text) << text.error().text;
  auto recorded = read_kernel_instance(*text);
  ASSERT_TRUE(recorded) << recorded.error().text;
  EXPECT_EQ(recorded->pid, pid());
  auto live = processes->identify(pid());
  ASSERT_TRUE(live && *live);
  EXPECT_EQ(*recorded, **live);
  ASSERT_TRUE(stop_engine(stop));
  EXPECT_FALSE(std::filesystem::exists(*path));
}

// A log reader that cannot be started fails the start with the system's text; the kernel is
// ended and the reader that did start is joined (a joinable thread left to unwinding would end
// the whole process).
TEST_F(LocalStart, ALogReaderThatCannotStartFailsTheStartAndLeavesNothing) {
  int started_readers = 0;
  env.start_log_reader = [&started_readers](std::function<void()> body) {
    if (++started_readers == 2) throw std::system_error(EAGAIN, std::generic_category());
    return std::thread(std::move(body));
  };
  auto started = start();
  ASSERT_FALSE(started);
  EXPECT_EQ(started.error().text, std::system_error(EAGAIN, std::generic_category()).what());
  EXPECT_EQ(started_readers, 2);
  EXPECT_EQ(pid(), -1);
  EXPECT_TRUE(owner_free());
  EXPECT_TRUE(probe_port_free({"127.0.0.1", port, false}));
  EXPECT_FALSE(std::filesystem::exists(*kernel_instance_path(install.paths)));
  // The next start works as usual.
  env.start_log_reader = start_thread;
  EXPECT_TRUE(start());
}

TEST_F(LocalStart, EverySelectGroupIsSetToItsFirstMemberEvenWithASpaceOrSlashInItsName) {
  auto config = testing::good_config(port);
  config["proxy-groups"].push_back({{"name", "a b/c"}, {"type", "select"}, {"proxies", {"DIRECT", "line-a"}}});
  config["mode"] = "global";
  auto started = start(config);
  ASSERT_TRUE(started) << started.error().text;
  auto proxies = controller_request(*kernel_controller(engine, service), "/proxies", false);
  ASSERT_TRUE(proxies);
  EXPECT_EQ((*proxies)["proxies"]["a b/c"]["now"], "DIRECT");
  EXPECT_EQ((*proxies)["proxies"]["GLOBAL"]["now"], "CORVANE");
}

TEST_F(LocalStart, ASecondStartIsRefusedWhileAKernelRuns) {
  ASSERT_TRUE(start());
  auto first = pid();
  auto again = start();
  ASSERT_FALSE(again);
  EXPECT_EQ(again.error().text, kKernelAlreadyRunning);
  EXPECT_EQ(pid(), first);
  EXPECT_FALSE(base::process_ended(first));
}

TEST_F(LocalStart, RefusedWhileAnotherClientOwnsTheNetwork) {
  auto other = platform::make_linux_locks(install.paths);
  auto held = acquire_network_owner(install.paths, *other);
  ASSERT_TRUE(held);
  auto refused = start();
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().text, kNetworkOwnedElsewhere);
  EXPECT_EQ(pid(), -1);
  EXPECT_TRUE(can_bind_tcp(port));
}

TEST_F(LocalStart, ABusyPortEndsTheStartAndReleasesTheOwnership) {
  base::UniqueFd squatter(::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0));
  sockaddr_in sa{};
  sa.sin_family = AF_INET;
  sa.sin_port = htons(port);
  ::inet_pton(AF_INET, "127.0.0.1", &sa.sin_addr);
  ASSERT_EQ(::bind(squatter.get(), reinterpret_cast<sockaddr*>(&sa), sizeof sa), 0);
  auto refused = start();
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().text, describe_port_conflict({"127.0.0.1", port, false}, "UDP", PortFault::kInUse));
  EXPECT_EQ(pid(), -1);
  EXPECT_TRUE(owner_free());
}

TEST_F(LocalStart, AKernelThatNeverComesUpIsEndedAndNothingIsKept) {
  script(json{{"controller_refuse", true}});
  env.readiness = {600ms};
  auto refused = start();
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().text, kControllerStartTimedOut);
  EXPECT_EQ(pid(), -1);
  EXPECT_TRUE(owner_free());
  EXPECT_TRUE(can_bind_tcp(port));
  EXPECT_FALSE(std::filesystem::exists(install.work_dir() / "config.enc"));
  // The record written while the kernel came up goes with it.
  EXPECT_FALSE(std::filesystem::exists(kernel_instance_path(install.paths).value()));
}

// A caller that already opened and checked the kernel (a connect whose native line needed it) hands
// the launch over: the start runs the descriptor that was hashed and does not look at the file again.
TEST_F(LocalStart, AKernelTheCallerCheckedIsRunFromItsDescriptorWithoutASecondCheck) {
  struct Stages final : StageTimer {
    std::vector<std::string> timed;
    std::shared_ptr<void> time(std::string stage) override {
      timed.push_back(std::move(stage));
      return nullptr;
    }
  } stages;
  LocalStartEnv timed{lifecycle, engine, service, install.paths, *locks, *processes, *this, stages};
  timed.ports = env.ports;
  timed.readiness = env.readiness;
  timed.controller_limits = env.controller_limits;
  timed.test_options = env.test_options;
  auto checked = prepare_kernel_launch(install.paths);
  ASSERT_TRUE(checked) << checked.error().text;
  // The file is gone from its place: a second check would refuse the start.
  const auto moved = checked->executable.string() + ".moved";
  std::filesystem::rename(checked->executable, moved);
  auto refused = start_local_kernel(timed, LocalStartRequest{testing::good_config(port).dump()});
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().text, kKernelNotInstalled);
  EXPECT_EQ(stages.timed, std::vector<std::string>{std::string(kStartIntegrityStage)});

  auto started =
      start_local_kernel(timed, LocalStartRequest{.config = testing::good_config(port).dump(), .launch = *checked});
  ASSERT_TRUE(started) << started.error().text;
  EXPECT_GT(pid(), 0);
  EXPECT_EQ(stages.timed.size(), 1u);
  std::filesystem::rename(moved, checked->executable);
}

TEST_F(LocalStart, AKernelThatFailsToRunIsReportedThroughTheReadinessWait) {
  script(json{{"run_fail", "scripted"}});
  env.readiness = {600ms};
  auto refused = start();
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().text, kControllerStartTimedOut);
  EXPECT_EQ(pid(), -1);
  EXPECT_TRUE(owner_free());
}

TEST_F(LocalStart, AKernelThatExitsOnItsOwnIsReportedOnceAndNotRestarted) {
  ASSERT_TRUE(start());
  auto kernel_pid = pid();
  make_kernel_exit(3);
  // The first reading after the exit reports it; earlier ones see it running.
  auto status = engine_runtime_state(engine, service);
  for (auto deadline = std::chrono::steady_clock::now() + testing::kPatientLimit;
       status && status->running && std::chrono::steady_clock::now() < deadline;
       status = engine_runtime_state(engine, service))
    std::this_thread::sleep_for(20ms);
  ASSERT_TRUE(status);
  EXPECT_FALSE(status->running);
  EXPECT_EQ(status->exit_code, 3);
  EXPECT_EQ(pid(), -1);
  EXPECT_TRUE(owner_free());
  std::this_thread::sleep_for(300ms);
  status = engine_runtime_state(engine, service);
  ASSERT_TRUE(status);
  EXPECT_FALSE(status->running);
  EXPECT_EQ(status->exit_code, std::nullopt);
  EXPECT_EQ(pid(), -1);
  EXPECT_TRUE(base::process_ended(kernel_pid));
}

TEST_F(LocalStart, TheStatusMonitorsViewReapsAKernelThatEnded) {
  bool hosted_kernel_runs = true;
  EngineKernelStatus view(engine, service, [&] { return hosted_kernel_runs; });
  EXPECT_EQ(view.local_kernel_state().value(), std::nullopt);
  ASSERT_TRUE(start());
  auto kernel_pid = pid();
  EXPECT_EQ(view.local_kernel_state().value(), std::optional<std::string>("pelk"));
  EXPECT_FALSE(view.service_session_active());
  make_kernel_exit(1);
  for (auto deadline = std::chrono::steady_clock::now() + testing::kPatientLimit;
       view.local_kernel_state().value() != std::nullopt && std::chrono::steady_clock::now() < deadline;)
    std::this_thread::sleep_for(20ms);
  EXPECT_EQ(view.local_kernel_state().value(), std::nullopt);
  EXPECT_EQ(pid(), -1);
  EXPECT_TRUE(owner_free());
  EXPECT_TRUE(base::process_ended(kernel_pid));
  service.service_session->session = std::make_shared<ServiceSession>();
  EXPECT_TRUE(view.service_session_active());
  // The service's word decides while a session exists.
  hosted_kernel_runs = false;
  EXPECT_FALSE(view.service_session_active());
  service.service_session->session.reset();
}

TEST_F(LocalStart, AnExitedKernelInTheSlotIsReplacedAfterTheNewConfigurationIsTested) {
  ASSERT_TRUE(start());
  const pid_t kernel_pid = pid();
  make_kernel_exit(1);
  for (auto deadline = std::chrono::steady_clock::now() + testing::kPatientLimit;
       !base::process_ended(kernel_pid) && std::chrono::steady_clock::now() < deadline;)
    std::this_thread::sleep_for(20ms);
  ASSERT_TRUE(base::process_ended(kernel_pid));
  script(json::object());
  // Still in the slot (no status read since): the new configuration is tested first.
  auto refused = start(testing::bad_config());
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().text, kConfigRefused);
  auto started = start();
  ASSERT_TRUE(started) << started.error().text;
  EXPECT_TRUE(engine_runtime_state(engine, service)->running);
}

TEST_F(LocalStart, RefusedWhileExitingOrWhileAHostedKernelRuns) {
  service.service_session->session = std::make_shared<ServiceSession>();
  auto hosted = start();
  ASSERT_FALSE(hosted);
  EXPECT_EQ(hosted.error().text, kServiceKernelRunning);
  service.service_session->session.reset();

  lifecycle.exiting = true;
  auto exiting = start();
  ASSERT_FALSE(exiting);
  EXPECT_EQ(exiting.error().text, "客户端正在退出，已取消启动");
  EXPECT_TRUE(calls.empty());
  EXPECT_EQ(pid(), -1);
}

TEST_F(LocalStart, ASystemProxyThatCannotBeReleasedStopsTheStartBeforeAnythingRuns) {
  release_error = "proxy stuck";
  auto refused = start();
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().text, "proxy stuck");
  EXPECT_EQ(pid(), -1);
  EXPECT_TRUE(owner_free());
  // Kept when a line switch asks for it.
  auto kept = start_local_kernel(env, LocalStartRequest{testing::good_config(port).dump(), nullptr, false, true});
  EXPECT_TRUE(kept) << kept.error().text;
}

// Files the private store left in the kernel's work folder half-way through a write.
std::vector<std::string> pending_files(const std::filesystem::path& dir) {
  std::vector<std::string> found;
  for (const auto& entry : std::filesystem::directory_iterator(dir)) {
    const std::string name = entry.path().filename().string();
    if (name.find(storage::kPrivateCachePendingPrefix) != std::string::npos) found.push_back(name);
  }
  return found;
}

// The configuration is stored only for a kernel that came up: a start that fails after the save
// was begun keeps the previous kernel's configuration and leaves nothing half-written beside it.
TEST_F(LocalStart, AStartThatFailsKeepsTheStoredConfigurationOfTheLastKernelThatCameUp) {
  ASSERT_TRUE(start());
  settle_save();
  auto first = storage::read_private_cache(install.work_dir() / "config.yaml");
  ASSERT_TRUE(first) << first.error().text;
  ASSERT_TRUE(stop_engine(stop));

  script(json{{"controller_refuse", true}});
  env.readiness = {600ms};
  auto refused = start();
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().text, kControllerStartTimedOut);
  auto kept = storage::read_private_cache(install.work_dir() / "config.yaml");
  ASSERT_TRUE(kept) << kept.error().text;
  EXPECT_EQ(*kept, *first);
  EXPECT_EQ(pending_files(install.work_dir()), std::vector<std::string>{});
}

// The start answers once the kernel is ready and its line selected; its configuration is put in
// place after that, behind the save of the kernel started before it. Until then the stored file
// is the previous kernel's, which is what a client killed before the commit leaves.
TEST_F(LocalStart, TheConfigurationIsStoredAfterTheAnswerAndInTheOrderTheKernelsCameUp) {
  ASSERT_TRUE(start());
  settle_save();
  const std::string first = stored_config();
  ASSERT_TRUE(stop_engine(stop));

  // The second kernel's commit is held; the start answers all the same.
  std::promise<void> reached;
  std::promise<void> release;
  std::shared_future<void> released = release.get_future().share();
  env.before_config_commit = [&reached, released] {
    reached.set_value();
    released.wait();
  };
  ASSERT_TRUE(start());
  reached.get_future().wait();
  EXPECT_EQ(stored_config(), first);
  EXPECT_EQ(pending_files(install.work_dir()).size(), 1u);
  ASSERT_TRUE(stop_engine(stop));

  // A third kernel's save waits for the second's, so the file ends naming the third.
  env.before_config_commit = nullptr;
  ASSERT_TRUE(start());
  auto third = kernel_controller(engine, service);
  ASSERT_TRUE(third) << third.error().text;
  EXPECT_EQ(stored_config(), first);
  release.set_value();
  settle_save();
  auto stored = json::parse(stored_config());
  EXPECT_EQ(stored["external-controller"], third->address);
  EXPECT_EQ(stored["secret"], third->secret);
  EXPECT_EQ(pending_files(install.work_dir()), std::vector<std::string>{});
}

// A configuration that cannot be stored keeps the kernel that came up running, leaves the stored
// file as it was and says so in the connection log, whether sealing it or putting it in place fails.
TEST_F(LocalStart, AConfigurationThatCannotBeStoredIsReportedAndTheKernelRuns) {
  const struct {
    const char* what;
    std::function<void(const std::filesystem::path&)> spoil;
  } cases[] = {
      {"a damaged key", [](const std::filesystem::path& dir) {
         std::ofstream(dir / std::string(storage::kPrivateCacheKeyName)) << "short";
       }},
      {"a folder in place of the stored file", [](const std::filesystem::path& dir) {
         std::filesystem::create_directories(dir / "config.enc" / "in-the-way");
       }},
  };
  auto reported = [] {
    std::size_t count = 0;
    for (const auto& line : connection_log().lines()) count += line.find(kConfigSaveFailed) != std::string::npos;
    return count;
  };
  for (const auto& c : cases) {
    const auto dir = install.work_dir();
    std::filesystem::remove_all(dir);
    std::filesystem::create_directories(dir);
    c.spoil(dir);
    const std::size_t before = reported();
    auto started = start();
    ASSERT_TRUE(started) << c.what << ": " << started.error().text;
    settle_save();
    EXPECT_GT(pid(), 0) << c.what;
    EXPECT_EQ(reported(), before + 1) << c.what;
    EXPECT_FALSE(storage::read_private_cache(dir / "config.yaml")) << c.what;
    EXPECT_EQ(pending_files(dir), std::vector<std::string>{}) << c.what;
    ASSERT_TRUE(stop_engine(stop)) << c.what;
  }
}

TEST_F(LocalStart, AHandedOverOwnershipIsUsedAndKeptByTheKernel) {
  auto owner = std::make_shared<NetworkOwnerGuard>(*acquire_network_owner(install.paths, *locks));
  ASSERT_TRUE(start_local_kernel(env, LocalStartRequest{testing::good_config(port).dump(), owner}));
  std::weak_ptr<NetworkOwnerGuard> watch = owner;
  owner.reset();
  EXPECT_FALSE(watch.expired());
  ASSERT_TRUE(stop_engine(stop));
  EXPECT_TRUE(watch.expired());
  EXPECT_TRUE(owner_free());
}

}  // namespace
}  // namespace engine
