// The package download against loopback HTTPS servers reached by name: mirrors and passes,
// progress events, every wait's limit and cancel, the size caps, redirects, and the cache that
// holds a package only once it verified.
#include "updates/download.h"

#include <algorithm>
#include <fstream>
#include <future>
#include <mutex>
#include <thread>

#include <gtest/gtest.h>

#include "base/testing/test_https_server.h"
#include "base/url.h"
#include "platform/fakes/paths_fake.h"
#include "platform/fakes/temp_dir.h"
#include "updates/cache.h"
#include "updates/constants.h"
#include "updates/testing_fixtures.h"

namespace updates {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;
using testing::read_fixture;
using testing::signature;
using testing::trust;
using testsupport::ScriptedResponse;

class RecordedEvents final : public ProgressEvents {
 public:
  void send(const json& progress) override {
    std::lock_guard lock(lock_);
    events_.push_back(progress);
  }
  std::vector<json> all() const {
    std::lock_guard lock(lock_);
    return events_;
  }
  std::vector<std::string> stages() const {
    std::vector<std::string> out;
    for (const auto& e : all()) out.push_back(e["stage"].get<std::string>() + "#" + std::to_string(e["attempt"].get<int>()));
    return out;
  }

 private:
  mutable std::mutex lock_;
  std::vector<json> events_;
};

ScriptedResponse body(std::string bytes, ScriptedResponse::Kind kind = ScriptedResponse::Kind::kRespond) {
  ScriptedResponse r;
  r.kind = kind;
  r.body = std::move(bytes);
  return r;
}

ScriptedResponse status(int code) {
  ScriptedResponse r;
  r.status = code;
  r.body = "unavailable";
  return r;
}

ScriptedResponse redirect(std::string location) {
  ScriptedResponse r;
  r.status = 302;
  r.headers.emplace_back("Location", std::move(location));
  return r;
}

// Waits on the state, never on a short fixed time: the limit only ends a test that hangs.
template <typename Predicate>
bool eventually(Predicate done) {
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::minutes(2);
  while (!done()) {
    if (std::chrono::steady_clock::now() > deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  return true;
}

class UpdateDownloadTest : public ::testing::Test {
 protected:
  // `first` serves https://dl.updates.test, `second` https://mirror.updates.test.
  void SetUp() override {
    first_.set_keep_alive(false);
    second_.set_keep_alive(false);
    // The second pass follows the first at once; only the test of a cancel in the pause waits.
    limits_.pause = std::chrono::milliseconds(0);
    set_release({"https://mirror.updates.test/package.bin"});
  }

  void set_release(json mirrors, std::string signature_name = "signed") {
    Update release;
    release.version = "3.0.4";
    release.current_version = "3.0.3";
    release.download_url = "https://dl.updates.test/package.bin";
    release.signature = signature(signature_name);
    release.raw = {{"version", "3.0.4"}, {"mirrors", std::move(mirrors)}};
    std::lock_guard lock(state_.pending_lock);
    state_.pending = PendingUpdate{std::make_shared<const Update>(std::move(release)), std::nullopt};
  }

  DownloadDeps deps() { return deps(events_); }
  DownloadDeps deps(ProgressEvents& events) {
    return DownloadDeps{state_,
                        trust_,
                        paths_,
                        events,
                        limits_,
                        authority_.ca_file(),
                        {"dl.updates.test:443:127.0.0.1:" + std::to_string(first_.port()),
                         "mirror.updates.test:443:127.0.0.1:" + std::to_string(second_.port())}};
  }
  base::Status download(std::optional<std::string> version = std::nullopt) { return update_download(deps(), version); }

  std::string error(const base::Status& s) const { return s ? "ok" : s.error().text; }
  std::vector<std::string> cache_names() const {
    std::vector<std::string> out;
    const fs::path dir = tmp_.path() / "cache" / "updates";
    if (!fs::exists(dir)) return out;
    for (const auto& entry : fs::directory_iterator(dir)) out.push_back(entry.path().filename().string());
    std::sort(out.begin(), out.end());
    return out;
  }
  std::optional<fs::path> pending_package() {
    std::lock_guard lock(state_.pending_lock);
    return state_.pending->package;
  }

  const std::string package_ = read_fixture("package.bin");
  const PackageTrust trust_ = trust();
  testsupport::TestAuthority authority_;
  testsupport::TestHttpsServer first_{authority_};
  testsupport::TestHttpsServer second_{authority_};
  platform::TempDir tmp_;
  platform::FakePaths paths_{tmp_.path()};
  Updates state_;
  RecordedEvents events_;
  DownloadLimits limits_;
};

TEST(DownloadCandidates, TakesTheFirstFourMirrorsThatPassTheSignedRuleOnce) {
  Update release;
  release.download_url = "https://dl.example.com/a.exe";
  release.raw = {{"mirrors",
                  {"https://m1.example.com/a", "https://m2.example.com/a", "https://m3.example.com/a",
                   "https://m4.example.com/a", "https://m5.example.com/a"}}};
  EXPECT_EQ(download_candidates(release),
            (std::vector<std::string>{"https://dl.example.com/a.exe", "https://m1.example.com/a",
                                      "https://m2.example.com/a", "https://m3.example.com/a",
                                      "https://m4.example.com/a"}));
  // Every element counts towards the four, whatever its type.
  release.raw = {{"mirrors", {7, "https://dl.example.com/a.exe", "http://m.example.com/a", "https://m.example.com/a",
                              "https://late.example.com/a"}}};
  EXPECT_EQ(download_candidates(release),
            (std::vector<std::string>{"https://dl.example.com/a.exe", "https://m.example.com/a"}));
  release.raw = {{"mirrors", "https://m.example.com/a"}};
  EXPECT_EQ(download_candidates(release).size(), 1u);
  release.raw = json::array();
  EXPECT_EQ(download_candidates(release).size(), 1u);
}

TEST(DownloadProgress, ListsItsKeysInAscendingOrderAndNullsWhatIsNotKnown) {
  EXPECT_EQ(progress_event("3.0.4", "downloading", 10, std::nullopt, 2.5, 1).dump(),
            R"({"attempt":1,"downloaded":10,"speed":2.5,"stage":"downloading","total":null,"version":"3.0.4"})");
  EXPECT_EQ(progress_event("3.0.4", "downloading", 0, 5, std::numeric_limits<double>::infinity(), 2).dump(),
            R"({"attempt":2,"downloaded":0,"speed":null,"stage":"downloading","total":5,"version":"3.0.4"})");
}

TEST_F(UpdateDownloadTest, AStallingFirstServerGivesWayToTheMirrorWithProgressInOrder) {
  // Short enough to end the stall soon; the other limits keep the program's values, so a loaded
  // machine does not fail the mirror's attempt too.
  limits_.chunk = std::chrono::seconds(1);
  first_.on("GET", "/package.bin", body(package_.substr(0, 1000), ScriptedResponse::Kind::kStallBody));
  second_.on("GET", "/package.bin", body(package_));
  ASSERT_EQ(error(download()), "ok");

  const auto events = events_.all();
  ASSERT_GE(events.size(), 4u);
  EXPECT_EQ(events.front()["stage"], "downloading");
  EXPECT_EQ(events.front()["attempt"], 1);
  EXPECT_EQ(events.front()["total"], 2000);
  // Attempt 1 never reaches "verifying"; attempt 2 starts at 0 and ends verified and stored.
  const auto second = std::find_if(events.begin(), events.end(), [](const json& e) { return e["attempt"] == 2; });
  ASSERT_NE(second, events.end());
  EXPECT_EQ((*second)["stage"], "downloading");
  EXPECT_EQ((*second)["downloaded"], 0);
  for (auto it = events.begin(); it != second; ++it) EXPECT_EQ((*it)["stage"], "downloading");
  EXPECT_EQ(events[events.size() - 2]["stage"], "verifying");
  EXPECT_EQ(events[events.size() - 2]["total"], package_.size());
  EXPECT_EQ(events.back(),
            progress_event("3.0.4", "ready", package_.size(), package_.size(), 0.0, 2));
  std::uint64_t previous = 0;
  for (auto it = second; it != events.end(); ++it) {
    EXPECT_GE((*it)["downloaded"].get<std::uint64_t>(), previous);
    previous = (*it)["downloaded"].get<std::uint64_t>();
  }

  EXPECT_EQ(cache_names(), (std::vector<std::string>{"package.bin", "package.json"}));
  ASSERT_TRUE(pending_package());
  std::ifstream stored(*pending_package(), std::ios::binary);
  EXPECT_EQ(std::string(std::istreambuf_iterator<char>(stored), {}), package_);
  // The platform header goes out, and a second download finds the package cached: no event.
  EXPECT_EQ(second_.requests("GET", "/package.bin").at(0).header("x-qentra-platform"), "windows");
  const std::size_t before = events_.all().size();
  EXPECT_EQ(error(download()), "ok");
  EXPECT_EQ(events_.all().size(), before);
  EXPECT_EQ(second_.count("GET", "/package.bin"), 1u);
}

TEST_F(UpdateDownloadTest, ASilentServerEndsItsAttemptAtTheHeadsLimit) {
  // The attempt's bound on the head counts from its start, the connect's allowance included.
  limits_.connect = std::chrono::seconds(2);
  limits_.head = std::chrono::seconds(1);
  first_.on("GET", "/package.bin", body(package_).with_delay(std::chrono::hours(1)));
  second_.on("GET", "/package.bin", body(package_));
  ASSERT_EQ(error(download()), "ok");
  EXPECT_EQ(events_.stages().front(), "downloading#2");
}

TEST_F(UpdateDownloadTest, AFailedReleaseUrlIsNotReportedWhenAMirrorDelivers) {
  first_.on("GET", "/package.bin", status(404));
  second_.on("GET", "/package.bin", body(package_));
  ASSERT_EQ(error(download()), "ok");
  EXPECT_EQ(events_.stages().front(), "downloading#2");
  for (const auto& stage : events_.stages()) EXPECT_EQ(stage.find("error"), std::string::npos);
}

TEST_F(UpdateDownloadTest, BothPassesUsedUpEndWithTheLastAttemptsTextAndOneErrorEvent) {
  first_.on("GET", "/package.bin", status(503));
  second_.on("GET", "/package.bin", body(package_.substr(0, 100), ScriptedResponse::Kind::kCutBody));
  EXPECT_EQ(error(download()), std::string(kInterruptedText));
  // Attempts 1 and 2, then 3 and 4 in the same order.
  EXPECT_EQ(first_.count("GET", "/package.bin"), 2u);
  EXPECT_EQ(second_.count("GET", "/package.bin"), 2u);
  EXPECT_EQ(events_.stages(), (std::vector<std::string>{"downloading#2", "downloading#4", "error#0"}));
  EXPECT_TRUE(cache_names().empty());
  EXPECT_FALSE(pending_package());
}

TEST_F(UpdateDownloadTest, EachAttemptFailureHasItsOwnText) {
  struct Case {
    const char* what;
    ScriptedResponse answer;
    std::size_t max_bytes;
    std::string_view text;
  };
  const std::size_t size = package_.size();
  const Case cases[] = {
      {"server error", status(500), size, kServiceUnavailableText},
      {"announced just over the cap", body(package_), size - 1, kAnnouncedTooLargeText},
      {"unannounced just over the cap", body(package_, ScriptedResponse::Kind::kUnsized), size - 1, kTooLargeText},
      {"shorter than announced", body(package_.substr(0, 10), ScriptedResponse::Kind::kCutBody), size,
       kInterruptedText},
      {"empty", body(""), size, kIncompleteText},
      {"dropped", ScriptedResponse::drop(), size, kConnectFailedText},
      {"other bytes", body(package_.substr(1)), size, kSignatureRejectedText},
  };
  set_release(json::array());
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    first_.on("GET", "/package.bin", c.answer);
    limits_.max_bytes = c.max_bytes;
    const auto outcome = download();
    EXPECT_EQ(error(outcome), std::string(c.text));
    EXPECT_EQ(outcome ? base::ErrorKind::kCancelled : outcome.error().kind, base::ErrorKind::kOther);
    EXPECT_EQ(events_.stages().back(), "error#0");
    EXPECT_TRUE(cache_names().empty());
  }
  // Exactly at the cap, without a size announced, the package is taken.
  first_.on("GET", "/package.bin", body(package_, ScriptedResponse::Kind::kUnsized));
  limits_.max_bytes = size;
  EXPECT_EQ(error(download()), "ok");
  EXPECT_EQ(events_.all().back()["stage"], "ready");
}

TEST_F(UpdateDownloadTest, RedirectsAreFollowedOnlyToAllowedTargetsAndAtMostFourTimes) {
  set_release(json::array());
  // Four redirects reach the package.
  first_.on("GET", "/package.bin", redirect("/r1"));
  first_.on("GET", "/r1", redirect("https://mirror.updates.test/r2"));
  second_.on("GET", "/r2", redirect("/r3"));
  second_.on("GET", "/r3", redirect("https://dl.updates.test/r4"));
  first_.on("GET", "/r4", body(package_));
  EXPECT_EQ(error(download()), "ok");
  std::filesystem::remove_all(tmp_.path() / "cache");
  set_release(json::array());

  // A fifth is not followed, and its answer is not taken for the package.
  first_.on("GET", "/r4", redirect("/r5"));
  first_.on("GET", "/r5", body(package_));
  EXPECT_EQ(error(download()), std::string(kConnectFailedText));
  EXPECT_EQ(first_.count("GET", "/r5"), 0u);

  for (const char* target : {"http://mirror.updates.test/r2", "https://127.0.0.1/r2", "https://u:p@mirror.updates.test/r2"}) {
    SCOPED_TRACE(target);
    first_.on("GET", "/package.bin", redirect(target));
    EXPECT_EQ(error(download()), std::string(kConnectFailedText));
  }
  EXPECT_TRUE(cache_names().empty());
}

// What reaches the wire is the address the rule judged: spellings the URL parser and the HTTP
// client read differently (a backslash before "@", "@" in the path or the query, tabs and line
// breaks, percent-encoded dots) are requested from the named host with the parsed path, and a
// spelling that names an address or carries a user is never requested at all. The decoy listens on
// 127.0.0.1, where the raw text of the first cases would send the client.
TEST_F(UpdateDownloadTest, EveryAddressIsRequestedFromTheHostTheRuleJudged) {
  testsupport::TestHttpsServer decoy(authority_);
  const std::string d = std::to_string(decoy.port());
  struct Case {
    std::string url;
    std::string target;  // path and query the named host receives; "" when refused
  };
  const Case cases[] = {
      {"https://dl.updates.test\\@127.0.0.1:" + d + "/package.bin", "/@127.0.0.1:" + d + "/package.bin"},
      {"https://dl.updates.test\\@localhost:" + d + "/package.bin", "/@localhost:" + d + "/package.bin"},
      {"https://dl.updates.test/@127.0.0.1:" + d + "/package.bin", "/@127.0.0.1:" + d + "/package.bin"},
      {"https://dl.updates.test?@127.0.0.1:" + d + "/package.bin", "/?@127.0.0.1:" + d + "/package.bin"},
      {"https://dl.updates.test#@127.0.0.1:" + d + "/package.bin", "/"},
      {"https://dl.upd\tates.test/pack\nage.bin", "/package.bin"},
      {"https://dl%2Eupdates%2Etest/package.bin", "/package.bin"},
      {"https://DL.Updates.Test/a/../package.bin", "/package.bin"},
      {"https://dl.updates.test/pack age.bin", "/pack%20age.bin"},
      {"https://dl.updates.test@127.0.0.1:" + d + "/package.bin", ""},
      {"https://127.0.0.1:" + d + "\\@dl.updates.test/package.bin", ""},
      {"https://u@dl.updates.test/package.bin", ""},
      {"https://127%2E0%2E0%2E1:" + d + "/package.bin", ""},
      {"https://2130706433:" + d + "/package.bin", ""},
      {"https://0x7f.1:" + d + "/package.bin", ""},
      {"https://[::1]:" + d + "/package.bin", ""},
      {"https://localhost.:" + d + "/package.bin", ""},
  };
  const auto requested = [this] {
    std::vector<std::string> out;
    for (const auto& r : first_.requests()) out.push_back(r.target);
    return out;
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.url);
    auto parsed = base::Url::parse(c.url);
    ASSERT_TRUE(parsed);
    ASSERT_EQ(check_signed_download_url(*parsed), !c.target.empty());
    if (!c.target.empty()) {
      first_.clear_log();
      first_.on("GET", base::Url::parse("https://dl.updates.test" + c.target)->path(), body(package_));
      // As the release's own address; the check let it through.
      set_release(json::array());
      {
        std::lock_guard lock(state_.pending_lock);
        auto release = std::make_shared<Update>(*state_.pending->release);
        release->download_url = c.url;
        state_.pending->release = release;
      }
      EXPECT_EQ(error(download()), "ok");
      EXPECT_EQ(requested(), std::vector<std::string>{c.target});
      std::filesystem::remove_all(tmp_.path() / "cache");
    }
    // As a mirror, after the release's own address failed.
    first_.clear_log();
    set_release(json::array({c.url}));
    {
      std::lock_guard lock(state_.pending_lock);
      auto release = std::make_shared<Update>(*state_.pending->release);
      release->download_url = "https://mirror.updates.test/gone";
      state_.pending->release = release;
    }
    const auto outcome = download();
    EXPECT_EQ(error(outcome), c.target.empty() ? std::string(kServiceUnavailableText) : "ok");
    EXPECT_EQ(requested(), c.target.empty() ? std::vector<std::string>{} : std::vector<std::string>{c.target});
    std::filesystem::remove_all(tmp_.path() / "cache");
    EXPECT_EQ(decoy.count(), 0u);
  }
}

// A worker that fails where the package is handed to the verification (here: the event that
// announces it cannot be delivered) answers the verification task's text, tells the windows, and
// leaves the update state free for the next try.
TEST_F(UpdateDownloadTest, AWorkerThatFailsAtTheVerificationAnswersItsTextAndFreesTheState) {
  class FailingAtVerification final : public ProgressEvents {
   public:
    explicit FailingAtVerification(RecordedEvents& record) : record_(record) {}
    void send(const json& progress) override {
      record_.send(progress);
      if (progress["stage"] == "verifying" && !failed_.exchange(true)) throw std::runtime_error("no window answers");
    }

   private:
    RecordedEvents& record_;
    std::atomic<bool> failed_{false};
  } failing(events_);
  set_release(json::array());
  first_.on("GET", "/package.bin", body(package_));
  const DownloadDeps failing_deps = deps(failing);

  base::Status outcome;
  EXPECT_NO_THROW(outcome = update_download(failing_deps, std::nullopt));
  EXPECT_EQ(error(outcome), std::string(kVerifyTaskText));
  EXPECT_EQ(events_.stages().back(), "error#0");
  EXPECT_TRUE(cache_names().empty());
  {
    std::lock_guard lock(state_.cancel_lock);
    EXPECT_EQ(state_.cancel, nullptr);
  }
  EXPECT_EQ(error(update_download(failing_deps, std::nullopt)), "ok");
}

TEST_F(UpdateDownloadTest, RefusalsBeforeTheDownloadSendNoEvent) {
  EXPECT_EQ(error(download("3.0.5")), std::string(kVersionChangedText));
  {
    const UpdateTask running = *UpdateTask::begin(state_);
    EXPECT_EQ(error(download()), std::string(kTaskRunningText));
  }
  set_release(json::array(), "signed");
  {
    std::lock_guard lock(state_.pending_lock);
    auto unsigned_release = std::make_shared<Update>(*state_.pending->release);
    unsigned_release->signature = " \n";
    state_.pending->release = unsigned_release;
  }
  EXPECT_EQ(error(download()), std::string(kManualInstallText));
  {
    std::lock_guard lock(state_.pending_lock);
    state_.pending.reset();
  }
  EXPECT_EQ(error(download()), std::string(kCheckFirstText));
  EXPECT_TRUE(events_.all().empty());
  EXPECT_EQ(first_.count(), 0u);
  // A cancel with no download running changes nothing.
  EXPECT_TRUE(update_cancel(state_));
}

// Cancel at each wait: the download ends with "下载已取消", one "cancelled" event, and nothing in
// the cache.
TEST_F(UpdateDownloadTest, ACancelEndsTheDownloadAtEveryWaitAndLeavesNoFile) {
  limits_.head = std::chrono::minutes(5);
  limits_.chunk = std::chrono::minutes(5);
  limits_.pause = std::chrono::minutes(5);
  set_release(json::array());
  struct Case {
    const char* wait;
    ScriptedResponse answer;
    std::function<bool()> reached;
  };
  const Case cases[] = {
      {"head", body(package_).with_delay(std::chrono::hours(1)), [&] { return first_.count() > 0; }},
      {"body", body(package_.substr(0, 500), ScriptedResponse::Kind::kStallBody),
       [&] { return !events_.all().empty(); }},
      {"pause between the passes", status(503), [&] {
         std::lock_guard lock(state_.cancel_lock);
         return state_.cancel != nullptr && state_.cancel->waiters() > 0;
       }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.wait);
    first_.clear_log();
    first_.on("GET", "/package.bin", c.answer);
    auto done = std::async(std::launch::async, [this] { return download(); });
    ASSERT_TRUE(eventually(c.reached));
    ASSERT_TRUE(eventually([&] {
      std::lock_guard lock(state_.cancel_lock);
      return state_.cancel != nullptr;
    }));
    ASSERT_TRUE(update_cancel(state_));
    const auto outcome = done.get();
    EXPECT_EQ(error(outcome), std::string(kCancelledText));
    // Callers tell a cancel from a failure by its kind.
    EXPECT_EQ(outcome ? base::ErrorKind::kOther : outcome.error().kind, base::ErrorKind::kCancelled);
    EXPECT_EQ(events_.stages().back(), "cancelled#0");
    EXPECT_TRUE(cache_names().empty());
    std::lock_guard lock(state_.cancel_lock);
    EXPECT_EQ(state_.cancel, nullptr);
  }
}

}  // namespace
}  // namespace updates
