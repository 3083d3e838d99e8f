#include "settings/advanced_commands.h"

#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <csignal>
#include <cstdlib>
#include <future>
#include <thread>

#include <gtest/gtest.h>

#include "storage/atomic_file.h"
#include "storage/private_store.h"
#include "platform/fakes/paths_fake.h"
#include "platform/fakes/temp_dir.h"
#include "settings/advanced_store.h"
#include "settings/constants.h"
#include "platform/fakes/resident_memory_fake.h"
#include "settings/testing/standin_kernel_env.h"

namespace settings {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

struct FixedPolicy final : PolicySource {
  base::Result<ModePolicy> answer = ModePolicy{"", "rule", true};
  base::Result<ModePolicy> current() override { return answer; }
};

// Whether `m` is held, asked from another thread (try_lock on a mutex the caller holds is undefined).
bool held_elsewhere(std::mutex& m) {
  return std::async(std::launch::async, [&m] {
    if (!m.try_lock()) return true;
    m.unlock();
    return false;
  }).get();
}

struct FakeEngine final : EngineState {
  std::mutex lock;
  std::optional<int> pid;
  bool lock_held_when_asked = false;
  std::mutex& state_lock() override { return lock; }
  std::optional<int> running_local_kernel_pid() override {
    lock_held_when_asked = held_elsewhere(lock);
    return pid;
  }
};

class CommandsTest : public ::testing::Test {
 protected:
  platform::TempDir tmp;
  platform::FakePaths paths{tmp.path()};
  fs::path document = advanced_settings_path(paths).value();
  fs::path work_dir = tmp.path() / "cores" / "pelk";
  std::mutex gate;
  FakeEngine engine;
  FixedPolicy policy;
  // Without the stand-in in the build the kernel counts as not installed.
  testing::StandinKernelEnv kernel{testing::standin_kernel().value_or(tmp.path() / "missing" / "pelk.exe"),
                                   work_dir, policy};
  testing::StandinKernelEnv missing_kernel{tmp.path() / "missing" / "pelk.exe", work_dir, policy};
  AdvancedDeps deps{paths, gate, engine, policy, kernel};
  AdvancedDeps deps_without_kernel{paths, gate, engine, policy, missing_kernel};

  Settings stored() { return load_advanced_settings(document).value(); }
  std::optional<std::string> stored_text() {
    auto t = storage::read_private_cache(document);
    return t ? std::optional<std::string>(*t) : std::nullopt;
  }
  // The marks stored with the document.
  struct Marks {
    bool defaults = false;
    std::string policy_mode;
    bool operator==(const Marks&) const = default;
  };
  std::optional<Marks> marks() {
    auto t = stored_text();
    if (!t) return std::nullopt;
    const Json record = Json::parse(*t);
    return Marks{record.at("defaultsMarked").get<bool>(), record.at("policyMode").get<std::string>()};
  }
  std::string error_of(const base::Result<Settings>& r) { return r ? std::string("ok") : r.error().text; }
};

TEST_F(CommandsTest, LoadBeforeAnySaveAnswersDefaultsWithThePolicyMode) {
  policy.answer = ModePolicy{"", "global", true};
  auto s = advanced_load(deps).value();
  EXPECT_EQ(s.route_mode, "global");
  Settings want;
  want.route_mode = "global";
  EXPECT_EQ(s, want);
  policy.answer = base::fail(std::string(kPolicyNotLoadedText));
  EXPECT_EQ(advanced_load(deps)->route_mode, "rule");
}

TEST_F(CommandsTest, SaveRequiresALoadedPolicy) {
  for (auto text : {kPolicyNotLoadedText, kPolicyUnreadableText}) {
    policy.answer = base::fail(std::string(text));
    EXPECT_EQ(error_of(advanced_save(deps, Settings{})), text);
    EXPECT_EQ(error_of(advanced_select_route_mode(deps, "rule")), text);
  }
  EXPECT_FALSE(stored_text());
}

TEST_F(CommandsTest, LockedModeIsRefusedBeforeAnyLockIsTaken) {
  policy.answer = ModePolicy{"", "rule", false};
  std::unique_lock held(gate);  // a refusal must not wait for it
  auto refused = std::async(std::launch::async, [&] {
    Settings s;
    s.route_mode = "global";
    return std::make_pair(error_of(advanced_save(deps, s)), error_of(advanced_select_route_mode(deps, "rule")));
  });
  ASSERT_EQ(refused.wait_for(10s), std::future_status::ready);
  auto [save, select] = refused.get();
  EXPECT_EQ(save, kModeLockedText);
  EXPECT_EQ(select, kModeLockedText);
  held.unlock();
  EXPECT_FALSE(stored_text());
}

TEST_F(CommandsTest, SelectRouteModeRefusesUnknownModes) {
  for (const char* mode : {"auto", "", "Rule", "global "}) {
    EXPECT_EQ(error_of(advanced_select_route_mode(deps, mode)), kRouteModeInvalidText) << mode;
  }
}

TEST_F(CommandsTest, OnlyDnsChangesNeedNoKernel) {
  Settings s;
  s.dns_mode = "custom";
  s.dns_servers = {"9.9.9.9", "https://dns.example/dns-query"};
  auto saved = advanced_save(deps_without_kernel, s);
  ASSERT_TRUE(saved.has_value()) << saved.error().text;
  EXPECT_EQ(missing_kernel.kernel_runs, 0);
  EXPECT_EQ(stored(), s);
  EXPECT_EQ(marks(), (Marks{true, "rule"}));
  // The same document again: nothing differs, nothing to check.
  ASSERT_TRUE(advanced_save(deps_without_kernel, s).has_value());
}

TEST_F(CommandsTest, OtherChangesNeedAnInstalledKernelAndWriteNothingWithout) {
  Settings s;
  s.mtu = 1500;
  EXPECT_EQ(error_of(advanced_save(deps_without_kernel, s)), "pelk 内核尚未安装");
  EXPECT_EQ(error_of(advanced_select_route_mode(deps_without_kernel, "global")), "pelk 内核尚未安装");
  EXPECT_FALSE(stored_text());
}

TEST_F(CommandsTest, SaveIsTestedByTheKernelWithAndWithoutTun) {
  if (!testing::standin_kernel()) GTEST_SKIP() << "the stand-in kernel is not part of this build";
  Settings s;
  s.route_mode = "global";
  s.mtu = 1500;
  s.stack = "gvisor";
  s.rules = {{"suffix", "example.com", "direct"}, {"cidr", "10.0.0.0/8", "reject"}};
  s.tunnels = {{"both", 25353, "2001:db8::53", 53, "direct"}};
  s.allow_lan = true;
  s.lan_username = "user";
  s.lan_password = "password-1";
  auto saved = advanced_save(deps, s);
  ASSERT_TRUE(saved.has_value()) << saved.error().text;
  EXPECT_EQ(saved->lan_password, "");
  EXPECT_EQ(kernel.kernel_runs, 2);
  EXPECT_EQ(kernel.tun_tests, 1);
  EXPECT_EQ(kernel.homes, (std::vector<std::string>{(work_dir / "advanced-check").string(),
                                                    (work_dir / "advanced-check").string()}));
  EXPECT_FALSE(fs::exists(work_dir / "advanced-check"));
  EXPECT_EQ(stored(), s);
}

TEST_F(CommandsTest, ASettingTheKernelRefusesIsNotStored) {
  if (!testing::standin_kernel()) GTEST_SKIP() << "the stand-in kernel is not part of this build";
  Settings first;
  first.dns_servers = {"9.9.9.9"};
  ASSERT_TRUE(advanced_save(deps_without_kernel, first).has_value());
  auto before = stored_text();

  // The stand-in refuses every configuration test it is given.
  fs::path control = tmp.path() / "control.json";
  ASSERT_TRUE(storage::write_file_atomic(control, R"({"test_fail":"refused for the test"})"));
  ASSERT_EQ(setenv("PELK_STANDIN_CONTROL", control.c_str(), 1), 0);
  Settings s;
  s.mtu = 1400;
  auto refused = advanced_save(deps, s);
  auto refused_mode = advanced_select_route_mode(deps, "direct");
  unsetenv("PELK_STANDIN_CONTROL");
  EXPECT_EQ(error_of(refused), "配置校验失败，请检查线路参数");
  EXPECT_EQ(error_of(refused_mode), "配置校验失败，请检查线路参数");
  EXPECT_EQ(kernel.kernel_runs, 2);  // each stopped at the first test
  EXPECT_EQ(stored_text(), before);
  EXPECT_EQ(marks(), (Marks{true, "rule"}));
  EXPECT_FALSE(fs::exists(work_dir / "advanced-check"));
}

TEST_F(CommandsTest, EmptyLanPasswordKeepsTheStoredOne) {
  Settings lan;
  lan.allow_lan = true;
  lan.lan_username = "user";
  // No password stored yet.
  EXPECT_EQ(error_of(advanced_save(deps_without_kernel, lan)), kLanCredentialsRequiredText);

  Settings with_password;
  with_password.lan_password = "stored-password";
  with_password.dns_servers = {"1.1.1.1"};
  ASSERT_TRUE(store_advanced_settings(document, with_password, "rule", true));
  lan.dns_servers = {"1.1.1.1"};
  if (!testing::standin_kernel()) GTEST_SKIP() << "the stand-in kernel is not part of this build";
  auto saved = advanced_save(deps, lan);
  ASSERT_TRUE(saved.has_value()) << saved.error().text;
  EXPECT_EQ(saved->lan_password, "");
  EXPECT_EQ(stored().lan_password, "stored-password");
  EXPECT_EQ(advanced_load(deps)->lan_password, "");

  lan.lan_password = "new-password";
  ASSERT_TRUE(advanced_save(deps, lan).has_value());
  EXPECT_EQ(stored().lan_password, "new-password");
}

TEST_F(CommandsTest, AStoredDocumentThatFailsValidationBlocksEveryCommand) {
  ASSERT_TRUE(storage::write_private_cache(document, R"({"mtu":100})"));
  auto before = stored_text();
  EXPECT_EQ(error_of(advanced_load(deps)), kMtuInvalidText);
  EXPECT_EQ(error_of(advanced_save(deps, Settings{})), kMtuInvalidText);
  EXPECT_EQ(error_of(advanced_select_route_mode(deps, "global")), kMtuInvalidText);
  EXPECT_EQ(stored_text(), before);
}

TEST_F(CommandsTest, ValidationPrecedesTheKernelCheck) {
  Settings s;
  s.tunnels = {{"tcp", 18888, "a.example", 80, "proxy"}};
  EXPECT_EQ(error_of(advanced_save(deps, s)), kTunnelInvalidText);
  EXPECT_EQ(kernel.kernel_runs, 0);
  EXPECT_FALSE(stored_text());
}

TEST_F(CommandsTest, ADocumentTooLargeToLoadAgainIsRefusedBeforeTheKernel) {
  Settings s;
  s.rules.assign(kMaxRules, Rule{"keyword", std::string(kMaxKeywordBytes, 'k'), "proxy"});
  EXPECT_EQ(error_of(advanced_save(deps, s)), kAdvancedTooLargeText);
  EXPECT_EQ(kernel.kernel_runs, 0);
  EXPECT_FALSE(stored_text());
}

TEST_F(CommandsTest, RouteModeChangeStoresTheModeUnderThePolicyDefaultAndMarksNoDefaults) {
  if (!testing::standin_kernel()) GTEST_SKIP() << "the stand-in kernel is not part of this build";
  policy.answer = ModePolicy{"", "direct", true};
  auto s = advanced_select_route_mode(deps, "global");
  ASSERT_TRUE(s.has_value()) << s.error().text;
  EXPECT_EQ(s->route_mode, "global");
  EXPECT_EQ(kernel.kernel_runs, 2);
  EXPECT_EQ(stored().route_mode, "global");
  EXPECT_EQ(marks(), (Marks{false, "direct"}));
  EXPECT_EQ(advanced_load(deps)->route_mode, "global");
}

// A client killed at any write of its first save keeps the settings it had or the ones it saved,
// never the saved document read with the earlier marks: the route mode chosen in the save lost,
// or a chosen MTU of 1500 taken for an old default.
TEST_F(CommandsTest, AFirstSaveKilledAtAnyOfItsWritesIsOldOrNewAsAWhole) {
  if (!testing::standin_kernel()) GTEST_SKIP() << "the stand-in kernel is not part of this build";
  Settings chosen;
  chosen.route_mode = "global";
  chosen.mtu = 1500;
  chosen.stack = "system";
  Settings before;
  before.route_mode = policy.answer->default_mode;
  // The save in a process of its own, killed before its `kill_at`-th write step (0: never).
  // Answers the steps of a save that finished, -1 for one that was killed.
  auto save_in_child = [&](int kill_at) -> std::optional<int> {
    const pid_t child = ::fork();
    if (child == 0) {
      int steps = 0;
      storage::set_atomic_write_hook_for_testing([&steps, kill_at](std::string_view) -> base::Status {
        if (++steps == kill_at) ::raise(SIGKILL);
        return {};
      });
      const bool saved = advanced_save(deps, chosen).has_value();
      ::_exit(saved ? std::min(steps, 100) : 101);
    }
    int status = 0;
    if (child == -1 || ::waitpid(child, &status, 0) != child) return std::nullopt;
    if (WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL) return -1;
    if (!WIFEXITED(status) || WEXITSTATUS(status) > 100) return std::nullopt;
    return WEXITSTATUS(status);
  };
  const std::optional<int> steps = save_in_child(0);
  ASSERT_TRUE(steps && *steps > 0) << "the save did not finish";
  ASSERT_EQ(advanced_load(deps).value(), chosen);
  for (int kill_at = 1; kill_at <= *steps; ++kill_at) {
    SCOPED_TRACE("killed before write step " + std::to_string(kill_at));
    fs::remove_all(*paths.data_dir());
    ASSERT_EQ(save_in_child(kill_at), -1);
    auto loaded = advanced_load(deps);
    ASSERT_TRUE(loaded) << loaded.error().text;
    EXPECT_TRUE(*loaded == before || *loaded == chosen)
        << "mode " << loaded->route_mode << ", MTU " << loaded->mtu << ", stack " << loaded->stack;
  }
}

TEST_F(CommandsTest, StoringCommandsHoldTheEngineLockAcrossTheKernelCheck) {
  struct ProbingEnv final : KernelCheckEnv {
    FakeEngine* engine;
    std::mutex* gate;
    bool both_held = false;
    base::Result<std::string> placeholder_config() override {
      both_held = held_elsewhere(engine->lock) && held_elsewhere(*gate);
      return base::fail("stop here");
    }
    base::Result<std::string> local_split_config(const std::string& c, const Settings&) override { return c; }
    base::Result<KernelLaunch> prepare_kernel_launch() override { return base::fail("unused"); }
    base::Status validate_kernel_config(const fs::path&, const fs::path&, const std::string&) override { return {}; }
    base::Result<std::string> apply_tun_section(const std::string& c, const Settings&) override { return c; }
  } probe;
  probe.engine = &engine;
  probe.gate = &gate;
  AdvancedDeps probing{paths, gate, engine, policy, probe};
  Settings s;
  s.mtu = 2000;
  EXPECT_EQ(error_of(advanced_save(probing, s)), "stop here");
  EXPECT_TRUE(probe.both_held);
}

// A kernel that takes the configuration as it is but not with the TUN section.
TEST_F(CommandsTest, ARefusalOfTheTunConfigurationAloneIsEnough) {
  if (!testing::standin_kernel()) GTEST_SKIP() << "the stand-in kernel is not part of this build";
  struct TunRefusingEnv final : testing::StandinKernelEnv {
    using StandinKernelEnv::StandinKernelEnv;
    base::Status validate_kernel_config(const fs::path& executable, const fs::path& home,
                                        const std::string& config) override {
      auto doc = base::json::parse(config);
      if (doc && doc->contains("tun")) return base::fail("配置校验失败，请检查线路参数");
      return StandinKernelEnv::validate_kernel_config(executable, home, config);
    }
  } tun_refusing(*testing::standin_kernel(), work_dir, policy);
  AdvancedDeps refusing{paths, gate, engine, policy, tun_refusing};
  Settings s;
  s.stack = "system";
  EXPECT_EQ(error_of(advanced_save(refusing, s)), "配置校验失败，请检查线路参数");
  EXPECT_EQ(tun_refusing.kernel_runs, 1);  // the first test passed in the real kernel
  EXPECT_FALSE(stored_text());
}

TEST_F(CommandsTest, MemoryReport) {
  platform::FakeResidentMemory probe;
  probe.own = 52'000'000;
  probe.by_pid[4242] = 31'000'000;
  auto idle = advanced_memory(engine, probe);
  EXPECT_FALSE(idle.core_running);
  EXPECT_EQ(idle.core_bytes, 0u);
  EXPECT_EQ(idle.app_bytes, 52'000'000u);
  EXPECT_EQ(base::json::dump(write_memory_report({1, 2, true})), R"({"appBytes":1,"coreBytes":2,"coreRunning":true})");

  engine.pid = 4242;
  auto running = advanced_memory(engine, probe);
  EXPECT_TRUE(engine.lock_held_when_asked);
  EXPECT_TRUE(running.core_running);
  EXPECT_EQ(running.core_bytes, 31'000'000u);
  EXPECT_EQ(running.app_bytes, 52'000'000u);
}

}  // namespace
}  // namespace settings
