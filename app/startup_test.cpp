/*
 * Runs setup_app and repair_data_root_owner against recording fakes and a real temporary folder.
 * The fakes append their calls to a shared log, so the tests can check order and counts, while the
 * effects of the file cleanup are checked on disk. SetupTest supplies the context, and its
 * run_setup() waits for threads and tasks before a test looks at the log. The owner repair is also
 * driven directly through a table of cases, each with its own log and data root.
 */
#include "app/startup.h"

#include <chrono>
#include <fstream>
#include <sstream>

#include <gtest/gtest.h>

#include "app/state_objects.h"
#include "app/test_fakes.h"
#include "platform/shell/headless_shell.h"

namespace app {
namespace {

namespace fs = std::filesystem;
using testing::FakeServices;
using testing::TempDir;

void touch(const fs::path& p) {
  fs::create_directories(p.parent_path());
  std::ofstream(p) << "x";
}

class SetupTest : public ::testing::Test {
 protected:
  TempDir tmp_;
  // Declaration order matters from here on: the fakes need the temporary path, and ctx_ is built
  // from the members declared above it.
  FakeServices fakes_{tmp_.path()};
  platform::shell::HeadlessShell shell_;
  base::Runtime runtime_{base::Runtime::Options{.workers = 2, .blocking_threads = 1}};
  AppState state_;
  base::FakeClock clock_;
  engine::ConnectionLog log_{clock_};
  std::ostringstream err_;
  AppContext ctx_{shell_, runtime_, state_, log_, fakes_.services(), err_};
  fs::path data_ = tmp_.path() / "data";

  // Threads are joined without a stop request, so the fakes behind them have to return on their
  // own. The runtime is shut down at the end, which makes this a one-time call for each test.
  base::Status run_setup() {
    std::vector<std::jthread> threads;
    auto result = setup_app(ctx_, threads);
    for (auto& t : threads) t.join();
    // The two tasks started last run on the runtime; let them start before it stops.
    auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    // A failed setup skips the wait, since the two tasks are spawned only after the last step that
    // can fail. On success the wait gives up after ten seconds and leaves it to the test's count
    // checks to fail.
    while (result && (fakes_.log.count("run_proxy_guard") == 0 || fakes_.log.count("prefill_service_status") == 0) &&
           std::chrono::steady_clock::now() < deadline) {
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    runtime_.shutdown();
    return result;
  }
};

TEST_F(SetupTest, RunsTheStepsInOrder) {
  // Only this cache folder exists, so the expected list holds one load_private_cache_dir call;
  // folders that are absent are passed over without a call.
  fs::create_directories(data_ / "subscriptions");
  touch(data_ / "cores" / "pelk" / "config.yaml");
  ASSERT_TRUE(run_setup());
  auto calls = fakes_.log.calls();
  // Thread and task steps may land anywhere after their start; the rest is ordered.
  std::vector<std::string> ordered;
  for (const auto& c : calls) {
    if (c.starts_with("load_native") || c == "run_status_monitor" || c == "run_proxy_guard" ||
        c == "prefill_service_status") {
      continue;
    }
    ordered.push_back(c);
  }
  EXPECT_EQ(ordered, (std::vector<std::string>{
                         "clear_stale_instance_lock",
                         "register_kernel_log " + (data_ / "cores" / "pelk.exe" / "runtime.log").string(),
                         "load_connection_policy",
                         "load_private_cache_dir subscriptions",
                         "read_private_cache pelk/config.yaml",
                         "build_tray",
                     }));
  // The 7 is the session epoch the fake account hands out, carried through the thread's capture.
  EXPECT_EQ(fakes_.log.count("load_native_connection_cache 7"), 1);
  EXPECT_EQ(fakes_.log.count("run_status_monitor"), 1);
  EXPECT_EQ(fakes_.log.count("run_proxy_guard"), 1);
  EXPECT_EQ(fakes_.log.count("prefill_service_status"), 1);
  EXPECT_TRUE(fs::is_directory(data_));
  // Nothing on the error stream means that neither the owner repair nor the cleanup had something
  // to report.
  EXPECT_TRUE(err_.str().empty()) << err_.str();
}

TEST_F(SetupTest, DeletesNumberedPendingFilesAndStaleKernelFilesOnly) {
  // Only 42 and 7 are digits followed by exactly ".pending". The other four each break one part of
  // the rule: a letter in the stem, another extension, no stem before the dot, and a suffix after
  // the extension.
  for (auto name : {"42.pending", "4a.pending", "12.json", ".pending", "42.pending-0a0b", "7.pending"}) {
    touch(data_ / "subscriptions" / name);
  }
  fs::create_directories(data_ / "nodes" / "9.pending");  // a directory stays
  touch(data_ / "nodes" / "3.pending");
  touch(data_ / "cores" / "mihomo" / "check-config");
  touch(data_ / "cores" / "sing-box" / "validation.log");
  touch(data_ / "cores" / "sing-box" / "keep.json");
  // The name is on the stale list, but only regular files are removed, so this directory has to
  // survive.
  fs::create_directories(data_ / "cores" / "pelk" / "check-config");

  ASSERT_TRUE(run_setup());

  auto exists = [&](const fs::path& p) { return fs::exists(fs::symlink_status(data_ / p)); };
  EXPECT_FALSE(exists("subscriptions/42.pending"));
  EXPECT_FALSE(exists("subscriptions/7.pending"));
  EXPECT_FALSE(exists("nodes/3.pending"));
  EXPECT_TRUE(exists("subscriptions/4a.pending"));
  EXPECT_TRUE(exists("subscriptions/12.json"));
  EXPECT_TRUE(exists("subscriptions/.pending"));
  EXPECT_TRUE(exists("subscriptions/42.pending-0a0b"));
  EXPECT_TRUE(exists("nodes/9.pending"));
  EXPECT_FALSE(exists("cores/mihomo/check-config"));
  EXPECT_FALSE(exists("cores/sing-box/validation.log"));
  EXPECT_TRUE(exists("cores/sing-box/keep.json"));
  EXPECT_TRUE(fs::is_directory(data_ / "cores" / "pelk" / "check-config"));
}

// Two files are damaged, one for each cleanup function, and each folder also holds a leftover that
// must still be deleted after the failed read.
TEST_F(SetupTest, ADamagedStoredFileIsReportedAndStartUpGoesOn) {
  fs::create_directories(data_ / "subscriptions");
  fs::create_directories(data_ / "nodes");
  touch(data_ / "subscriptions" / "5.pending");
  touch(data_ / "cores" / "pelk" / "config.yaml");
  touch(data_ / "cores" / "pelk" / "candidate-config");
  fakes_.account.damaged_dir = "subscriptions";
  fakes_.account.damaged_file = data_ / "cores" / "pelk" / "config.yaml";

  ASSERT_TRUE(run_setup());

  EXPECT_NE(err_.str().find("启动清理未完成：private cache unavailable"), std::string::npos) << err_.str();
  EXPECT_NE(err_.str().find("启动清理未完成：代理配置解密失败"), std::string::npos);
  // The remaining steps still ran.
  EXPECT_FALSE(fs::exists(data_ / "subscriptions" / "5.pending"));
  EXPECT_FALSE(fs::exists(data_ / "cores" / "pelk" / "candidate-config"));
  EXPECT_EQ(fakes_.log.count("load_private_cache_dir nodes"), 1);
  EXPECT_EQ(fakes_.log.count("build_tray"), 1);
  EXPECT_EQ(fakes_.log.count("run_proxy_guard"), 1);
  // One line for the damaged folder and one for the damaged config; the deletions add none.
  EXPECT_EQ(log_.lines().size(), 2u);
}

// The tray is built before the monitor thread and the runtime tasks are started, so its failure
// must leave both counts at zero and reach the caller with its text unchanged.
TEST_F(SetupTest, FatalStepsStopSetup) {
  fakes_.desktop.tray_result = base::fail("tray icon failed");
  auto result = run_setup();
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error().text, "tray icon failed");
  EXPECT_EQ(fakes_.log.count("run_status_monitor"), 0);
  EXPECT_EQ(fakes_.log.count("run_proxy_guard"), 0);
}

// Each case bends one answer of the fake data root and states the calls, the exact error text and
// whether the connection log gets a line. Taking over or rebuilding the root is a success and logs
// nothing; only a repair that ends in an error does.
TEST_F(SetupTest, OwnerRepairCases) {
  struct Case {
    std::string name;
    std::function<void(testing::FakeDataRoot&)> arrange;
    std::vector<std::string> calls;
    std::string err;
    bool logged;
  };
  const std::vector<Case> cases = {
      {"owned", [](auto&) {}, {"clear_stale_instance_lock"}, "", false},
      {"re-owned",
       [](auto& d) { d.owned = false; },
       {"set_root_owner", "clear_stale_instance_lock"},
       "应用数据目录 \"" + data_.string() + "\" 的所有者不是当前用户，尝试接管\n已接管应用数据目录所有权\n",
       false},
      {"access denied, rebuilt",
       [](auto& d) {
         d.owned = false;
         // This code is the one that selects rebuild_root; the lock is cleared afterwards just as
         // for a root that was owned from the start.
         d.set_owner_result = std::unexpected(OsError{kOsAccessDenied, "拒绝访问。 (os error 5)"});
       },
       {"set_root_owner", "rebuild_root", "clear_stale_instance_lock"},
       "应用数据目录 \"" + data_.string() +
           "\" 的所有者不是当前用户，尝试接管\n接管所有权被拒绝，改为重建目录: 拒绝访问。 (os error 5)\n",
       false},
      {"other error",
       [](auto& d) {
         d.owned = false;
         // Any code but kOsAccessDenied stops the repair, so neither the rebuild nor the lock step
         // may appear among the calls.
         d.set_owner_result = std::unexpected(OsError{1307, "owner not allowed"});
       },
       {"set_root_owner"},
       "应用数据目录 \"" + data_.string() +
           "\" 的所有者不是当前用户，尝试接管\n应用数据目录所有者修复失败：owner not allowed\n",
       true},
      {"no sid",
       [](auto& d) { d.sid = base::fail("token query failed"); },
       {},
       "应用数据目录所有者修复失败：token query failed\n",
       true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    testing::CallLog calls;
    testing::FakeDataRoot root(calls);
    c.arrange(root);
    std::ostringstream err;
    engine::ConnectionLog log(clock_);
    Services svc = fakes_.services();
    // The same services as the fixture's, with this case's data root put in place of the shared
    // one, so calls from different cases do not mix.
    AppContext ctx{shell_, runtime_, state_, log, Services{svc.paths, svc.engine, root, svc.network, svc.lines,
                                                           svc.account, svc.desktop},
                   err};
    std::error_code ec;
    // The root is removed before each case so that the permission check below looks at a folder
    // the repair itself has created.
    fs::remove_all(data_, ec);
    repair_data_root_owner(ctx, data_);
    // A root the repair creates is private like every other folder of the client.
    EXPECT_EQ(fs::status(data_).permissions() & fs::perms::all, fs::perms::owner_all);
    EXPECT_EQ(calls.calls(), c.calls);
    EXPECT_EQ(err.str(), c.err);
    // An ASSERT, because the next check reads the first line and must not run on an empty log.
    ASSERT_EQ(log.lines().size(), c.logged ? 1u : 0u);
    if (c.logged) {
      EXPECT_TRUE(log.lines()[0].ends_with("level=error msg=\"[客户端] Windows 应用数据目录所有者自动修复失败\""));
    }
  }
}

TEST(QuotedPath, EscapesBackslashesAndQuotes) {
  // Two backslashes and one quote gain an escape and two outer quotes are added, so 12 characters
  // become 17.
  EXPECT_EQ(quoted_path(R"(C:\Users\a"b)"), R"("C:\\Users\\a\"b")");
}

}  // namespace
}  // namespace app
