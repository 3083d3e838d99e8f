// The isolated test kernel against the stand-in kernel: its configuration, the start with its
// readiness wait and clean-up, and the delay request with its answers and cancellation.
#include "lines/test_kernel.h"

#include <signal.h>

#include <chrono>
#include <thread>

#include <gtest/gtest.h>

#include "base/json.h"
#include "base/process_table.h"
#include "engine/kernel_files.h"
#include "engine/test_kernel.h"
#include "lines/latency_constants.h"
#include "lines/testing/latency_fixture.h"

namespace lines {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using nlohmann::json;
using Steady = std::chrono::steady_clock;
using testing::kLocalExchangeLimit;
using testing::kReadyAttemptLimit;

// Port, mode, groups and rules all differ from what the test configuration sets, so a value left
// unchanged would show. The dns block stands for the settings that must come through untouched.
json line_config(const std::string& name = "line-a") {
  return json{{"mixed-port", 18888},
              {"mode", "rule"},
              {"proxies", json::array({json{{"name", name}, {"type", "http"}, {"server", "127.0.0.1"}, {"port", 1}}})},
              {"proxy-groups", json::array({json{{"name", "CORVANE"}, {"type", "select"}, {"proxies", {name}}}})},
              {"rules", json::array({"MATCH,CORVANE"})},
              {"dns", json{{"enable", false}}}};
}


// A delay test of a stand-in that answers, within a limit no loaded machine outlasts.
base::Result<std::uint16_t> ask_delay(std::string_view address, std::string_view secret, const StalePredicate& stale = {}) {
  // Asks for "line-a", the default name in line_config, so both must change together.
  return request_kernel_delay(address, secret, "line-a", stale, kLocalExchangeLimit);
}

struct TestKernel : ::testing::Test {
  engine::testing::Install install;
  std::unique_ptr<platform::ChildProcesses> processes = platform::make_linux_child_processes();
  fs::path work = install.root.path() / "cache" / "latency" / "isolated-1";
  // The stand-in starts and answers, however slowly, within `start_limit`.
  base::Result<std::shared_ptr<ProbeSession>> start(const json& faults, StalePredicate stale = {},
                                                    std::chrono::milliseconds start_limit = kLocalExchangeLimit) {
    auto launch = engine::prepare_kernel_launch(install.paths);
    if (!launch) return std::unexpected(launch.error());
    // The control entries travel in the environment, which start_probe_kernel hands to the
    // configuration test as well as to the running process. That is how a fault can hit either
    // stage.
    ProbeKernelOptions options{.env_add = install.control(faults), .start_limit = start_limit,
                               .ready_attempt = kReadyAttemptLimit};
    return start_probe_kernel(*processes, *launch, line_config().dump(), work, stale, options);
  }
};

TEST(ProbeKernelLimits, DefaultToTheBuilds) {
  const ProbeKernelOptions options;
  EXPECT_EQ(options.start_limit, kProbeStartLimit);
  EXPECT_EQ(options.ready_attempt, kProbeReadyAttempt);
}

// Covers both sides of the rewrite: the keys that are overwritten and the ones that must survive.
// The expected proxies and dns come from a fresh line_config(), so they don't depend on the built
// text.
TEST(ProbeConfig, KeepsProxiesAndDropsPortsGroupsAndRules) {
  auto built = build_probe_config(line_config().dump(), "127.0.0.1:5000", std::string(64, 'f'));
  ASSERT_TRUE(built) << built.error().text;
  EXPECT_EQ(built->first_proxy, "line-a");
  auto doc = json::parse(built->text);
  EXPECT_EQ(doc["mixed-port"], 0);
  EXPECT_EQ(doc["proxy-groups"], json::array());
  EXPECT_EQ(doc["rules"], json::array());
  EXPECT_EQ(doc["mode"], "direct");
  EXPECT_EQ(doc["external-controller"], "127.0.0.1:5000");
  EXPECT_EQ(doc["unified-delay"], true);
  EXPECT_EQ(doc["proxies"], line_config()["proxies"]);
  EXPECT_EQ(doc["dns"], line_config()["dns"]);

  // Each value fails a different check: an empty list, a first proxy without a name, and a value
  // that isn't a list.
  for (json proxies : {json::array(), json::array({json{{"type", "http"}}}), json::object()}) {
    json config = line_config();
    config["proxies"] = proxies;
    auto refused = build_probe_config(config.dump(), "127.0.0.1:5000", "s");
    ASSERT_FALSE(refused) << proxies.dump();
    EXPECT_EQ(refused.error().text, kProbeNoProxyText);
  }
  EXPECT_EQ(prepare_probe_config("{oops").error().text, kProbeConfigInvalidText);
}

// Follows one session from start to release. The process id is read while the session lives,
// because the release destroys the object that knows it.
TEST_F(TestKernel, StartsWithItsOwnSecretLogsToWorkerLogAndCleansUpWhenReleased) {
  const auto t0 = Steady::now();
  auto session = start(json::object());
  const auto took = std::chrono::duration_cast<std::chrono::milliseconds>(Steady::now() - t0);
  ASSERT_TRUE(session) << session.error().text;
  auto pid = (*session)->pid();
  ASSERT_TRUE(pid.has_value());
  // 32 random bytes written as hex.
  EXPECT_EQ((*session)->secret().size(), 64u);
  EXPECT_EQ((*session)->address().rfind("127.0.0.1:", 0), 0u);
  EXPECT_TRUE(fs::exists(work / "worker.log"));
  EXPECT_EQ(fs::status(work).permissions() & fs::perms::all, fs::perms::owner_all);
  // The start's own duration: the configuration test, the process and the readiness wait.
  EXPECT_GT((*session)->process_start_ms(), 0u);
  // The outer clock starts earlier and stops later than the session's own, and both cut to whole
  // milliseconds, so this holds on a slow machine too.
  EXPECT_LE((*session)->process_start_ms(), static_cast<std::uint64_t>(took.count()));
  // The controller refuses a request without the secret.
  auto other = ask_delay((*session)->address(), std::string(64, '0'));
  ASSERT_FALSE(other);
  EXPECT_EQ(other.error().text, kDelayStatusText);
  // Drops the last reference. The destructor kills the process, joins the log readers and deletes
  // the directory before this returns, so the checks below need no waiting.
  session->reset();
  EXPECT_TRUE(base::process_ended(*pid));
  EXPECT_FALSE(fs::exists(work));
}

// By the timeout the session already owns the process and the directory, so this exercises
// clean-up through its destructor, not through the guard used earlier in the start.
TEST_F(TestKernel, AKernelThatNeverAnswersIsGivenUpAtTheStartLimitAndRemoved) {
  const auto limit = 2s;
  const auto t0 = Steady::now();
  auto session = start(json{{"controller_refuse", true}}, {}, limit);
  const auto took = Steady::now() - t0;
  ASSERT_FALSE(session);
  EXPECT_EQ(session.error().text, kProbeStartTimeoutText);
  // Only a lower bound is checked. The start gives up once more than the limit has passed since
  // its own beginning, which lies after t0; an upper bound would depend on the machine's load.
  EXPECT_GE(took, limit);
  EXPECT_FALSE(fs::exists(work));
}

// The refusal comes from the configuration test, before a session exists, so here the directory
// guard does the removal.
TEST_F(TestKernel, AConfigurationTheKernelRefusesStartsNothing) {
  auto session = start(json{{"test_fail", "proxy 0: broken"}});
  ASSERT_FALSE(session);
  EXPECT_FALSE(fs::exists(work));
}

// One running kernel serves all the cases; only its scripted answer changes between requests.
TEST_F(TestKernel, TheDelayAnswerIsCheckedAsTheKernelGivesIt) {
  auto session = start(json::object());
  ASSERT_TRUE(session) << session.error().text;
  // A set `delay` means the request must succeed with that value, and `error` is then not looked
  // at. Without it the request must fail with exactly `error`.
  struct Case {
    json faults;
    std::optional<int> delay;
    std::string_view error;
  };
  // The accepted range is tried on both sides of each end: 1 and 9999 pass, 0 and 10000 don't. The
  // two status rows show that 504 counts as a timeout while 503 is a plain status failure.
  const std::vector<Case> cases = {
      {json{{"delay_ms", 9999}}, 9999, {}},
      {json{{"delay_ms", 1}}, 1, {}},
      {json{{"delay_body", "{\"delay\": 0}"}}, std::nullopt, kDelayValueText},
      {json{{"delay_body", "{\"delay\": 10000}"}}, std::nullopt, kDelayValueText},
      {json{{"delay_body", "{\"delay\": 12.0}"}}, std::nullopt, kDelayValueText},
      {json{{"delay_body", "{}"}}, std::nullopt, kDelayValueText},
      {json{{"delay_body", "not json"}}, std::nullopt, kDelayBodyText},
      {json{{"delay_status", 504}}, std::nullopt, kDelayTimeoutText},
      {json{{"delay_status", 503}}, std::nullopt, kDelayStatusText},
  };
  // The faults are replaced while the kernel runs. The returned environment entries matter only
  // for a launch, so they are ignored here.
  for (const auto& c : cases) {
    (void)install.control(c.faults);
    auto delay = ask_delay((*session)->address(), (*session)->secret());
    if (c.delay) {
      ASSERT_TRUE(delay) << c.faults.dump() << ": " << delay.error().text;
      EXPECT_EQ(*delay, *c.delay);
    } else {
      ASSERT_FALSE(delay) << c.faults.dump();
      EXPECT_EQ(delay.error().text, c.error) << c.faults.dump();
    }
  }
  // A closed controller is a transport failure.
  auto address = (*session)->address();
  // `auto` makes copies of the address and the secret. References would dangle after the reset, as
  // both strings live in the session.
  auto secret = (*session)->secret();
  session->reset();
  auto gone = ask_delay(address, secret);
  ASSERT_FALSE(gone);
  EXPECT_EQ(gone.error().text, kDelayTransportText);
}

// Checks that a request still waiting for its answer notices the predicate.
TEST_F(TestKernel, AWaitingRequestGivesUpSoonAfterItsBatchIsCancelled) {
  // The kernel would answer only after a minute, when the request's own limit ends too.
  auto session = start(json{{"delay_sleep_ms", 60000}, {"delay_ms", 10}});
  ASSERT_TRUE(session) << session.error().text;
  std::atomic<bool> cancelled{false};
  // Declared after `cancelled`, so it is destroyed and joined first. The flag therefore outlives
  // the thread even when an assertion returns early.
  std::jthread canceller([&] {
    // Leaves time for the request to get under way, so that the cancellation meets it while it
    // waits.
    std::this_thread::sleep_for(300ms);
    cancelled.store(true);
  });
  const auto t0 = Steady::now();
  auto delay = ask_delay((*session)->address(), (*session)->secret(), [&] { return cancelled.load(); });
  ASSERT_FALSE(delay);
  EXPECT_EQ(delay.error().text, kProbeCancelledText);
  // Given up on the cancellation, not at the answer a minute later.
  EXPECT_LT(Steady::now() - t0, 20s);
}

// The space becomes %20 and the slash %2F; a bare slash would split the name into two path
// segments. The default check address is escaped the same way, which keeps it a single query
// value.
TEST(DelayUrl, NamesTheProxyAsOneSegment) {
  EXPECT_EQ(kernel_delay_url("127.0.0.1:9", "a b/c"),
            "http://127.0.0.1:9/proxies/a%20b%2Fc/delay?url=https%3A%2F%2Fcp.cloudflare.com%2Fgenerate_204"
            "&expected=204&timeout=10000");
}

}  // namespace
}  // namespace lines
