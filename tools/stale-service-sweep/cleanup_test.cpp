/*
 * Runs the cleanup against a service table and a filter store that belong to one test, then checks
 * what is left in both and which calls were made. JournalServices and RecordingEngine append to
 * the same journal, so the order of calls can be compared across the service side and the engine
 * side. Time comes from FakeClock, whose sleep hook also plays the part of the service's host. The
 * fixture's run() wires these together afresh for each cleanup, while table, store and clock carry
 * over between runs of one test.
 */
#include "tools/stale-service-sweep/cleanup.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "platform/service_manager.h"
#include "tools/stale-service-sweep/test_support.h"

namespace sweep {
namespace {

using ::testing::ElementsAre;
using sweep::testing::FakeClock;
using sweep::testing::MachineState;
using sweep::testing::RecordingEngine;
using PState = platform::ServiceState;

// Writes the service calls into the same journal as the engine's.
class JournalServices final : public ServiceControl {
 public:
  JournalServices(ServiceControl& inner, std::vector<std::string>& journal) : inner_(inner), journal_(journal) {}

  // The call is journaled before it is forwarded, so a refused open still shows up. The handle is
  // wrapped because only a wrapper's destructor can record when the cleanup lets go of it.
  Result<std::unique_ptr<ServiceManagerHandle>> open_manager() override {
    journal_.push_back("OpenSCManager");
    auto m = inner_.open_manager();
    if (!m) return std::unexpected(m.error());
    return std::make_unique<Manager>(std::move(*m), journal_);
  }

 private:
  struct Service final : ServiceHandle {
    Service(std::unique_ptr<ServiceHandle> s, std::vector<std::string>& j) : inner(std::move(s)), journal(j) {}
    // A destructor's body runs before the members are destroyed, so this entry is written before
    // the inner handle goes.
    ~Service() override { journal.push_back("CloseServiceHandle(service)"); }
    Result<ServiceState> query_state() override {
      // A row of status queries collapses into one entry, which keeps the expected journal
      // independent of the number of polls. back() needs a non-empty journal; opening the manager
      // and the service has already added two entries by then.
      if (journal.back() != "QueryServiceStatusEx") journal.push_back("QueryServiceStatusEx");
      return inner->query_state();
    }
    Status stop() override {
      journal.push_back("ControlService");
      return inner->stop();
    }
    Status remove() override {
      journal.push_back("DeleteService");
      return inner->remove();
    }
    std::unique_ptr<ServiceHandle> inner;
    std::vector<std::string>& journal;
  };
  struct Manager final : ServiceManagerHandle {
    Manager(std::unique_ptr<ServiceManagerHandle> m, std::vector<std::string>& j) : inner(std::move(m)), journal(j) {}
    ~Manager() override { journal.push_back("CloseServiceHandle(manager)"); }
    Result<std::unique_ptr<ServiceHandle>> open_service(std::string_view name) override {
      journal.push_back("OpenService");
      auto s = inner->open_service(name);
      // No wrapper is made for a service that could not be opened, so the journal then has no
      // closing entry for it.
      if (!s) return std::unexpected(s.error());
      return std::make_unique<Service>(std::move(*s), journal);
    }
    std::unique_ptr<ServiceManagerHandle> inner;
    std::vector<std::string>& journal;
  };
  ServiceControl& inner_;
  std::vector<std::string>& journal_;
};

class CleanupTest : public ::testing::Test {
 protected:
  void SetUp() override {
    machine_.write_store(name_, machine_.owned_filters(name_, 5));
    // A filter of someone else that must survive every run.
    auto filters = machine_.owned_filters(name_, 5);
    // With the five owned filters this makes six: the count a failed run must leave, and the one
    // filter a successful run must leave.
    filters.push_back({sweep::testing::numbered_guid(77), std::nullopt, sweep::testing::numbered_guid(1, 3)});
    machine_.write_store(name_, filters);
  }

  void register_service(PState state) {
    // ASSERT_TRUE returns from this helper only; the calling test would carry on after a failure
    // here.
    ASSERT_TRUE(table_->create_service(name_, {"/opt/CorvaneTun.exe", "LocalSystem", "Corvane TUN"}));
    ASSERT_TRUE(table_->set_status(name_, {state, state == PState::kStopped ? 0u : 99u, 0}));
  }

  Status run() {
    // Cleared first, so that a second run in the same test is judged by its own calls. The check
    // for open sessions below covers successful and failed runs alike.
    journal_.clear();
    auto control = make_table_service_control(machine_.root());
    JournalServices services(*control, journal_);
    FileFilterEngine engine(machine_.root());
    RecordingEngine filters(engine, &journal_);
    auto done = cleanup(services, filters, clock_, name_);
    EXPECT_EQ(engine.open_sessions(), 0u);
    return done;
  }

  // Plays the service's host: once asked to stop, it reports STOPPED after `polls` status queries.
  void host_stops_after(int polls) {
    // Acts only on a service in STOP_PENDING, so one that was never asked to stop keeps its state.
    // With polls = 3 the first two sleeps change nothing and the third sets STOPPED.
    clock_.on_sleep = [this, polls](int sleeps) {
      auto status = table_->query_status(name_);
      if (status && status->state == PState::kStopPending && sleeps >= polls)
        (void)table_->set_status(name_, {PState::kStopped, 0, 0});
    };
  }

  std::size_t filters_left() { return machine_.filter_keys().size(); }

  const std::string name_ = sweep::testing::legacy_name();
  MachineState machine_;
  // Built from machine_.root(), so machine_ has to stay declared above it.
  std::unique_ptr<platform::ServiceManager> table_ = platform::make_file_service_manager(machine_.root() / "services.json");
  FakeClock clock_;
  std::vector<std::string> journal_;
};

// Nothing registers the service here, so opening it fails, and the run must take that as nothing
// to stop rather than as an error.
TEST_F(CleanupTest, WithoutALegacyServiceOnlyTheFiltersGo) {
  ASSERT_TRUE(run());
  EXPECT_EQ(filters_left(), 1u);
  EXPECT_THAT(journal_, ::testing::Not(::testing::Contains("ControlService")));
  EXPECT_THAT(journal_, ::testing::Not(::testing::Contains("DeleteService")));
  // A second run finds nothing to do and succeeds again.
  ASSERT_TRUE(run());
  EXPECT_EQ(filters_left(), 1u);
}

TEST_F(CleanupTest, AStoppedServiceIsNotSentTheStopControl) {
  register_service(PState::kStopped);
  ASSERT_TRUE(run());
  EXPECT_EQ(clock_.sleeps, 0);
  // The first enumeration call can return all six filters, since a batch holds 128; the second
  // comes back empty and ends the loop. The single FwpmFilterDeleteByKey0 entry stands for five
  // deletions. The engine session stays open until the service is deleted, and the handles close
  // in reverse order of opening.
  EXPECT_THAT(journal_, ElementsAre("OpenSCManager", "OpenService", "QueryServiceStatusEx", "FwpmEngineOpen0",
                                    "FwpmTransactionBegin0", "FwpmFilterCreateEnumHandle0", "FwpmFilterEnum0",
                                    "FwpmFreeMemory0", "FwpmFilterEnum0", "FwpmFreeMemory0",
                                    "FwpmFilterDestroyEnumHandle0", "FwpmFilterDeleteByKey0",
                                    "FwpmTransactionCommit0", "DeleteService", "FwpmEngineClose0",
                                    "CloseServiceHandle(service)", "CloseServiceHandle(manager)"));
  EXPECT_EQ(table_->query_status(name_).error().code, platform::win::kServiceDoesNotExist);
  EXPECT_EQ(filters_left(), 1u);
}

TEST_F(CleanupTest, ARunningServiceIsStoppedThenItsFiltersThenItGoes) {
  register_service(PState::kRunning);
  host_stops_after(3);
  ASSERT_TRUE(run());
  EXPECT_EQ(clock_.sleeps, 3);
  EXPECT_EQ(filters_left(), 1u);
  EXPECT_EQ(table_->query_status(name_).error().code, platform::win::kServiceDoesNotExist);
  auto stop = std::find(journal_.begin(), journal_.end(), "ControlService");
  auto open = std::find(journal_.begin(), journal_.end(), "FwpmEngineOpen0");
  auto remove = std::find(journal_.begin(), journal_.end(), "DeleteService");
  // A call that is missing leaves its iterator at end(). Without ControlService the first
  // comparison fails; a missing DeleteService would pass here but is caught by the table query
  // above.
  EXPECT_TRUE(stop < open && open < remove);
}

// No host hook is set, so the service stays in STOP_PENDING. 300 sleeps of 100 ms land exactly on
// the 30 s limit; the expected 301 means that reaching the limit does not yet count as a time-out.
TEST_F(CleanupTest, AServiceThatNeverStopsKeepsItsFiltersAndItself) {
  register_service(PState::kRunning);
  auto done = run();
  ASSERT_FALSE(done);
  EXPECT_EQ(done.error().text, "服务尚未停止，网络保护已保留");
  // Polled every 100 ms until the 30 s deadline had passed.
  EXPECT_EQ(clock_.sleeps, 301);
  EXPECT_EQ(filters_left(), 6u);
  EXPECT_EQ(table_->query_status(name_).value().state, PState::kStopPending);
  EXPECT_THAT(journal_, ::testing::Not(::testing::Contains("FwpmEngineOpen0")));
  EXPECT_EQ(journal_.back(), "CloseServiceHandle(manager)");
}

TEST_F(CleanupTest, AServiceInTransitionRefusesTheStopAndEndsTheRun) {
  register_service(PState::kStartPending);
  auto done = run();
  ASSERT_FALSE(done);
  // The caller gets the system's text for the refused control, not the text of the stop time-out.
  EXPECT_EQ(done.error().text, "The service cannot accept control messages at this time.");
  EXPECT_EQ(filters_left(), 6u);
  EXPECT_EQ(table_->query_status(name_).value().state, PState::kStartPending);
}

TEST_F(CleanupTest, AFailedFilterTransactionKeepsTheFiltersAndTheService) {
  register_service(PState::kStopped);
  auto filters = machine_.owned_filters(name_, 300);
  // This store replaces the one from SetUp and has no foreign filter. The first 200 deletions
  // succeed and the 201st fails, yet all 300 filters must remain, because deletions reach the file
  // only at commit. 300 filters also take more than one batch of 128 to enumerate.
  machine_.write_store(name_, filters, {{"FwpmFilterDeleteByKey0", {{"after", 200}, {"status", 0x80320003u}}}});
  auto done = run();
  ASSERT_FALSE(done);
  EXPECT_EQ(done.error().text, "The filter does not exist.");
  EXPECT_EQ(filters_left(), 300u);
  EXPECT_TRUE(table_->query_status(name_));
  EXPECT_THAT(journal_, ::testing::Not(::testing::Contains("DeleteService")));
  // Closed last opened first on this way out too.
  EXPECT_THAT(std::vector<std::string>(journal_.end() - 3, journal_.end()),
              ElementsAre("FwpmEngineClose0", "CloseServiceHandle(service)", "CloseServiceHandle(manager)"));
}

}  // namespace
}  // namespace sweep
