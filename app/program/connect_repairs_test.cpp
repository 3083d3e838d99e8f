// Connecting on the program as corvane_desktop wires it (its ProgramServices over the headless
// shell, with the stand-ins): automatic selection under the operator's rules, an account with a
// native line beside ordinary ones, the user's proxy values after a client died between two of
// its value writes, and a client killed while its kernel runs.
#include <signal.h>

#include <algorithm>
#include <cstdio>
#include <fstream>
#include <iterator>
#include <future>
#include <optional>
#include <sstream>
#include <thread>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "app/exit.h"
#include "app/program/service_test_support.h"
#include "app/program/services.h"
#include "app/program/testing/peer_limits.h"
#include "app/program/testing/wired_program.h"
#include "base/testing/connect_proxy.h"
#include "base/testing/test_ports.h"
#include "engine/controller.h"
#include "engine/engine_state.h"
#include "engine/kernel_files.h"
#include "engine/kernel_instance.h"
#include "engine/network_owner.h"
#include "engine/run_constants.h"
#include "engine/runtime_config.h"
#include "engine/test_kernel.h"
#include "lines/connection_policy.h"
#include "lines/native_entries.h"
#include "lines/subscriptions.h"
#include "lines/testing/connect_fixture.h"
#include "network/proxy_settings.h"
#include "operator/constants.h"
#include "operator/network_routes.h"
#include "operator/saved_login.h"
#include "platform/child_processes.h"
#include "platform/registry.h"
#include "platform/shell/headless_shell.h"
#include "storage/private_store.h"

namespace program {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using nlohmann::json;
using platform::Hive;
using platform::RegValue;

// One start of the program over an installed client; quits like the tray on destruction.
class Program {
 public:
  explicit Program(const platform::Paths& paths) {
    services_ = std::make_unique<ProgramServices>(paths, "岚帆加速器", OperatorTarget{std::string(op::kDefaultApiOrigin), std::nullopt});
    auto started = testing::start_program(shell_, *services_, app_, log_);
    if (!started) problems_ = started.message();
  }
  ~Program() { testing::quit_program(shell_, app_); }
  bool started() const { return app_ && problems_.empty(); }
  std::string problems() const { return problems_ + "\n" + log_.err.str(); }

  app::CommandResult call(const std::string& name, json args = json::object()) {
    return testing::await_answer(testing::dispatch_command(*app_, name, std::move(args)), 60s);
  }
  json kernel_group() { return testing::kernel_group(*app_); }
  // The limits the running kernel's controller is asked with.
  std::optional<engine::ControllerLimits> controller_limits() {
    auto& ctx = app_->context();
    auto endpoint = engine::kernel_controller(ctx.state.get<engine::Runtime>(), ctx.state.get<tun_service::Runtime>());
    if (!endpoint) return std::nullopt;
    return endpoint->limits;
  }
  int kernel_pid() {
    auto& engine = app_->context().state.get<engine::Runtime>();
    std::lock_guard lock(engine.local_kernel_lock);
    return engine.local_kernel ? engine.local_kernel->child.pid() : -1;
  }

 private:
  platform::shell::HeadlessShell shell_;
  testing::ProgramLog log_;
  std::string problems_;
  std::unique_ptr<ProgramServices> services_;
  std::unique_ptr<app::Application> app_;
};

// Each test starts its own programs (`Program`), one after another, on this installation.
class ConnectRepairs : public testing::WiredProgram {
 protected:
  void SetUp() override {
    if (!hold_client_port()) GTEST_SKIP() << "the client's port 18888 is taken on this machine";
    install_client();
    registry_ = platform::make_file_registry(*install_.paths.platform_state_dir() / "registry");
  }
  void TearDown() override { lines::process_policy_slot().replace(lines::Policy{}); }

  void store(const std::vector<std::pair<std::string, lines::Node>>& entries, lines::AirportRules rules = {}) {
    lines::Subscription s;
    s.id = "1";
    s.name = "account";
    s.url = lines::subscription_refresh_address(op::kDefaultApiOrigin);
    s.updated_at = 1;
    s.route_revision = 1;
    for (const auto& [id, node] : entries) s.entries.push_back(lines::Entry{id, node});
    s.airport_rules = std::move(rules);
    auto path = lines::subscription_file_path(install_.paths, s.id);
    ASSERT_TRUE(path);
    ASSERT_TRUE(storage::write_private_cache(*path, lines::write_subscription(s)));
  }
  std::vector<std::optional<RegValue>> proxy_values() {
    std::vector<std::optional<RegValue>> out;
    for (auto name : {"ProxyEnable", "ProxyServer", "ProxyOverride", "AutoConfigURL"})
      out.push_back(*registry_->get_value(Hive::kCurrentUser, platform::kInternetSettingsKey, name));
    return out;
  }
  fs::path recovery_record() const { return install_.root.path() / "data" / "windows-proxy-recovery.json"; }

  std::unique_ptr<platform::RegistryStore> registry_;
};

lines::Node http_line(std::string name, std::uint16_t port) {
  return lines::testing::ConnectHarness::http_line(std::move(name), port);
}

lines::Node native_line() {
  return lines::Node{"Native", "vexpath", "kvr.lanfan.example", 443,
                     json{{"kvr_node_id", "0f8e2c1a-4b5d-4e6f-9a7b-1c2d3e4f5a6b"}}};
}

TEST_F(ConnectRepairs, AutomaticSelectionConnectsUnderTheOperatorsRules) {
  testsupport::ConnectProxy a, b;
  lines::AirportRules rules;
  rules.rules = {"DOMAIN-SUFFIX,example.com,节点选择", "MATCH,节点选择"};
  rules.targets = {"节点选择"};
  store({{"a", http_line("Line a", a.port())}, {"b", http_line("Line b", b.port())}}, rules);
  lines::Policy policy;
  policy.rule_source = "airport";
  policy.allow_rule_source_change = false;
  lines::process_policy_slot().replace(policy);

  Program program(install_.paths);
  ASSERT_TRUE(program.started()) << program.problems();
  auto source = program.call("connection_rules_state");
  ASSERT_TRUE(source) << source.error().text;
  ASSERT_EQ((*source)["source"], "airport");

  auto connected = program.call("node_connect", {{"id", "automatic"}, {"systemProxy", false}});
  ASSERT_TRUE(connected) << connected.error().text;
  EXPECT_EQ(*connected, "pelk");
  // The program's peer limits reach the kernel it started.
  EXPECT_EQ(program.controller_limits(), testing::local_peer_limits().controller);
  auto group = program.kernel_group();
  EXPECT_EQ(group["type"], "URLTest") << group.dump();
  EXPECT_EQ(group["all"], json({"a", "b"})) << group.dump();
  // The current-line slot keeps automatic selection as such: the kernel's choice is reported.
  auto current = program.call("node_current");
  ASSERT_TRUE(current) << current.error().text;
  ASSERT_TRUE(current->is_object()) << current->dump();
  EXPECT_TRUE((*current)["id"] == "a" || (*current)["id"] == "b") << current->dump();
}

TEST_F(ConnectRepairs, ANativeLineNeitherBreaksNorJoinsTheOtherLines) {
  testsupport::ConnectProxy a, b;
  store({{"n", native_line()}, {"a", http_line("Line a", a.port())}, {"b", http_line("Line b", b.port())}});
  Program program(install_.paths);
  ASSERT_TRUE(program.started()) << program.problems();

  for (const char* id : {"a", "b"}) {
    SCOPED_TRACE(id);
    auto connected = program.call("node_connect", {{"id", id}, {"systemProxy", false}});
    ASSERT_TRUE(connected) << connected.error().text;
    auto group = program.kernel_group();
    EXPECT_EQ(group["now"], id) << group.dump();
    // Both ordinary lines are in the group; the native one is not.
    auto members = group["all"].get<std::vector<std::string>>();
    std::sort(members.begin(), members.end());
    EXPECT_EQ(members, (std::vector<std::string>{"a", "b"})) << group.dump();
  }
  // Without a signed-in account the native line itself cannot connect, and the running line stays.
  auto native = program.call("node_connect", {{"id", "n"}, {"systemProxy", false}});
  ASSERT_FALSE(native);
  EXPECT_NE(native.error().text, lines::kNativeLinesUnavailableText);
  EXPECT_EQ(program.kernel_group()["now"], "b");
}

// The takeover is cut after its first and after its second value write (the probe kills itself
// there); the next start gives the user's four values back.
TEST_F(ConnectRepairs, AClientKilledBetweenItsProxyWritesLeavesTheUsersValuesToTheNextStart) {
  using Values = std::vector<std::pair<const char*, std::optional<RegValue>>>;
  const Values users[] = {
      {{"ProxyEnable", RegValue::dword(0)},
       {"ProxyServer", RegValue::sz("corp.example:8080")},
       {"ProxyOverride", RegValue::sz("<local>")},
       {"AutoConfigURL", RegValue::sz("http://wpad.corp.example/proxy.pac")}},
      {{"ProxyEnable", RegValue::dword(1)},
       {"ProxyServer", RegValue::sz("http=corp.example:8080")},
       {"ProxyOverride", std::nullopt},
       {"AutoConfigURL", RegValue::sz("http://wpad.corp.example/proxy.pac")}},
  };
  for (int crash_after : {1, 2}) {
    for (const auto& user : users) {
      SCOPED_TRACE(crash_after);
      for (const auto& [name, v] : user) {
        if (v) {
          ASSERT_TRUE(registry_->set_value(Hive::kCurrentUser, platform::kInternetSettingsKey, name, *v));
        } else {
          ASSERT_TRUE(registry_->delete_value(Hive::kCurrentUser, platform::kInternetSettingsKey, name));
        }
      }
      const auto before = proxy_values();

      base::ProcessOptions o;
      o.executable = NETWORK_TAKEOVER_PROBE;
      o.args = {"takeover", install_.root.path().string(), "--crash-after-writes", std::to_string(crash_after)};
      o.time_limit = 20s;
      auto probe = base::run_process(o);
      ASSERT_TRUE(probe) << probe.error().text;
      ASSERT_EQ(probe->status.signal, SIGKILL) << probe->err;
      ASSERT_NE(proxy_values(), before) << "the probe died before its first write";
      ASSERT_TRUE(fs::exists(recovery_record()));

      {
        Program program(install_.paths);
        ASSERT_TRUE(program.started()) << program.problems();
        // The status monitor gives the proxy back while no kernel runs.
        for (auto deadline = std::chrono::steady_clock::now() + 15s;
             fs::exists(recovery_record()) && std::chrono::steady_clock::now() < deadline;)
          std::this_thread::sleep_for(50ms);
        EXPECT_FALSE(fs::exists(recovery_record())) << program.problems();
      }
      EXPECT_EQ(proxy_values(), before);
    }
  }
}

// Waits (bounded) until no process has that identity any more.
bool gone(platform::ChildProcesses& processes, const platform::ProcessIdentity& identity) {
  for (auto deadline = std::chrono::steady_clock::now() + 10s; std::chrono::steady_clock::now() < deadline;) {
    auto now = processes.identify(identity.pid);
    if (now && (!*now || **now != identity)) return true;
    std::this_thread::sleep_for(20ms);
  }
  return false;
}

// What a probe printed up to its first line break (or the end of its output, or a minute).
std::string first_line_of(base::Child& client) {
  std::string out;
  for (auto deadline = std::chrono::steady_clock::now() + 60s;
       out.find('\n') == std::string::npos && std::chrono::steady_clock::now() < deadline;) {
    auto chunk = client.read(base::Child::Stream::kOut, 200ms);
    if (!chunk) return out + chunk.error().text;
    if (*chunk && (*chunk)->empty()) break;
    if (*chunk) out += **chunk;
  }
  return out;
}

TEST_F(ConnectRepairs, AClientKilledWhileConnectedLeavesNoKernelAndTheNextStartConnects) {
  testsupport::ConnectProxy a;
  store({{"a", http_line("Line a", a.port())}});
  base::ProcessOptions o;
  o.executable = PROGRAM_CONNECT_PROBE;
  o.args = {install_.root.path().string(), "a"};
  o.stderr_mode = base::StreamMode::kInherit;
  auto client = base::Child::spawn(o);
  ASSERT_TRUE(client) << client.error().text;
  const std::string out = first_line_of(*client);
  int kernel = -1;
  ASSERT_EQ(std::sscanf(out.c_str(), "CONNECTED %d", &kernel), 1) << out;
  ASSERT_GT(kernel, 0);
  auto processes = platform::make_linux_child_processes();
  auto identity = processes->identify(kernel);
  ASSERT_TRUE(identity && *identity);
  EXPECT_FALSE(engine::probe_port_free({"127.0.0.1", engine::kMixedPort, false}));

  // Only this process is killed, not its group: what the kernel does next is its own tie.
  ASSERT_EQ(::kill(client->pid(), SIGKILL), 0);
  auto status = client->wait_for(10s);
  ASSERT_TRUE(status && *status);
  EXPECT_TRUE(gone(*processes, **identity)) << "the kernel outlived the client that started it";

  Program next(install_.paths);
  ASSERT_TRUE(next.started()) << next.problems();
  auto connected = next.call("node_connect", {{"id", "a"}, {"systemProxy", false}});
  ASSERT_TRUE(connected) << connected.error().text;
  EXPECT_EQ(next.kernel_group()["now"], "a");
}

// The processes whose parent is `parent`.
std::vector<int> children_of(int parent) {
  std::vector<int> out;
  std::error_code ec;
  for (const auto& entry : fs::directory_iterator("/proc", ec)) {
    const std::string name = entry.path().filename().string();
    if (name.find_first_not_of("0123456789") != std::string::npos) continue;
    std::ifstream in(entry.path() / "stat");
    std::string stat((std::istreambuf_iterator<char>(in)), {});
    const auto close = stat.rfind(')');
    if (close == std::string::npos) continue;
    char state = 0;
    int ppid = 0;
    if (std::sscanf(stat.c_str() + close + 1, " %c %d", &state, &ppid) == 2 && ppid == parent && state != 'Z')
      out.push_back(std::stoi(name));
  }
  return out;
}

TEST_F(ConnectRepairs, AClientKilledDuringALatencyTestLeavesNoTestKernelAndTheNextStartEmptiesItsFolder) {
  store({{"a", http_line("Line a", 1)}});
  // Signed in on this device; a latency test needs no answer from the operator.
  const op::RouteConfig route = op::build_route_config();
  auto account_dir = op::account_store_dir(install_.paths.data_dir(), route.application_id);
  ASSERT_TRUE(account_dir) << account_dir.error().text;
  ASSERT_TRUE(op::write_saved_login(*account_dir, op::kDefaultApiOrigin,
                                    op::SavedLogin{"demo@lanfan.example", "secret", "session-token", true}));
  base::ProcessOptions o;
  o.executable = PROGRAM_CONNECT_PROBE;
  o.args = {install_.root.path().string(), "a", "latency"};
  // The kernel holds the line's test until the client is gone.
  o.env_add = install_.control(json{{"delay_sleep_ms", 600000}});
  o.stderr_mode = base::StreamMode::kInherit;
  auto client = base::Child::spawn(o);
  ASSERT_TRUE(client) << client.error().text;
  const std::string out = first_line_of(*client);
  ASSERT_EQ(out, "MEASURING\n");
  const fs::path latency = install_.root.path() / "cache" / "latency";
  auto processes = platform::make_linux_child_processes();
  std::optional<platform::ProcessIdentity> kernel;
  for (auto deadline = std::chrono::steady_clock::now() + 60s; !kernel && std::chrono::steady_clock::now() < deadline;) {
    for (int pid : children_of(client->pid())) {
      // The batch's test kernel runs in its work folder.
      std::ifstream in(fmt::format("/proc/{}/cmdline", pid));
      const std::string cmdline((std::istreambuf_iterator<char>(in)), {});
      if (cmdline.find((latency / "batch-1-0").string()) == std::string::npos) continue;
      auto identity = processes->identify(pid);
      if (identity && *identity) kernel = **identity;
    }
    if (!kernel) std::this_thread::sleep_for(20ms);
  }
  ASSERT_TRUE(kernel) << "no test kernel started";
  // A survivor would hold the line's credentials; end it whatever this test finds.
  struct EndSurvivor {
    platform::ChildProcesses& processes;
    platform::ProcessIdentity identity;
    ~EndSurvivor() { (void)processes.end_process(identity, 10s); }
  } end_survivor{*processes, *kernel};

  // Only this process is killed, not its group: what the test kernel does next is its own tie.
  ASSERT_EQ(::kill(client->pid(), SIGKILL), 0);
  auto status = client->wait_for(10s);
  ASSERT_TRUE(status && *status);
  EXPECT_TRUE(gone(*processes, *kernel)) << "the test kernel outlived the client that started it";
  ASSERT_FALSE(fs::is_empty(latency));

  Program next(install_.paths);
  ASSERT_TRUE(next.started()) << next.problems();
  EXPECT_TRUE(fs::is_empty(latency)) << "the earlier run's test kernel folders are still there";
}

// A kernel an earlier run left running (not tied to anything) is ended by the next start, known by
// the process id, start time and program file recorded for it, and the port is free again.
TEST_F(ConnectRepairs, TheNextStartEndsAKernelAnEarlierRunLeftBehind) {
  testsupport::ConnectProxy a;
  store({{"a", http_line("Line a", a.port())}});
  auto runtime = engine::prepare_runtime_config(engine::testing::good_config(engine::kMixedPort).dump());
  ASSERT_TRUE(runtime) << runtime.error().text;
  auto launch = engine::prepare_kernel_launch(install_.paths);
  ASSERT_TRUE(launch) << launch.error().text;
  base::ProcessOptions o;
  o.executable = launch->executable.string();
  o.executable_fd = launch->executable_file->get();
  o.args = engine::build_kernel_args(false, "-", launch->work_dir);
  o.working_dir = launch->work_dir.string();
  o.stdin_mode = base::StreamMode::kPipe;
  o.stdout_mode = base::StreamMode::kNull;
  o.stderr_mode = base::StreamMode::kNull;
  auto left = base::Child::spawn(o);
  ASSERT_TRUE(left) << left.error().text;
  ASSERT_TRUE(left->write_stdin(runtime->text));
  left->close_stdin();
  for (auto deadline = std::chrono::steady_clock::now() + 10s;
       engine::probe_port_free({"127.0.0.1", engine::kMixedPort, false}) && std::chrono::steady_clock::now() < deadline;)
    std::this_thread::sleep_for(20ms);
  ASSERT_FALSE(engine::probe_port_free({"127.0.0.1", engine::kMixedPort, false}));
  auto processes = platform::make_linux_child_processes();
  auto identity = processes->identify(left->pid());
  ASSERT_TRUE(identity && *identity);
  ASSERT_TRUE(engine::record_kernel_instance(install_.paths, **identity));

  Program next(install_.paths);
  ASSERT_TRUE(next.started()) << next.problems();
  auto ended = left->wait_for(5s);
  ASSERT_TRUE(ended && *ended) << "the kernel left behind still runs";
  EXPECT_EQ((*ended)->signal, SIGKILL);
  auto connected = next.call("node_connect", {{"id", "a"}, {"systemProxy", false}});
  ASSERT_TRUE(connected) << connected.error().text;
  EXPECT_EQ(next.kernel_group()["now"], "a");
  // The record now names the new kernel, not the one that was ended.
  auto text = storage::read_file_nofollow(*engine::kernel_instance_path(install_.paths));
  ASSERT_TRUE(text);
  auto recorded = engine::read_kernel_instance(*text);
  ASSERT_TRUE(recorded);
  EXPECT_EQ(recorded->pid, next.kernel_pid());
}

}  // namespace
}  // namespace program
