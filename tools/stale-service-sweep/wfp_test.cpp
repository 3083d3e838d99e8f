/*
 * Checks the key derivation, the GUID text form and Guard's cleanup. The Guard tests write a
 * filter store in a temporary directory, run the cleanup over a FileFilterEngine, mostly through a
 * RecordingEngine, and then compare the remaining store and the calls made. Faults written into
 * the store make a named call fail after a given number of successes. The engine's counts of
 * sessions, handles and arrays show whether everything was given back.
 */
#include "tools/stale-service-sweep/wfp.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "tools/stale-service-sweep/constants.h"
#include "tools/stale-service-sweep/tenant.h"
#include "tools/stale-service-sweep/test_support.h"

namespace sweep::wfp {
namespace {

using ::testing::ElementsAre;
using ::testing::UnorderedElementsAreArray;
using sweep::testing::MachineState;
using sweep::testing::numbered_guid;
using sweep::testing::RecordingEngine;
using sweep::testing::StoredFilter;

// Vectors computed apart from this code (Python's hashlib over the same bytes, the GUID written
// from bytes 0-3, 4-5 and 6-7 read little-endian).
TEST(Keys, DerivationMatchesIndependentVectors) {
  const std::string name = "CorvaneTun-7d41c2e9a05b8f3316ae";
  EXPECT_EQ(legacy_service_name("7d41c2e9a05b8f3316ae"), name);
  // Eleven characters of prefix and twenty of tenant id.
  EXPECT_EQ(name.size(), 31u);
  // Fixed texts catch a change to the context, the separators or the byte order, which comparing
  // Key with itself would miss.
  EXPECT_EQ(guid_text(Key(name, "provider")), "{A6572086-4BBA-9D40-AD7D-513ADDBC1DB4}");
  EXPECT_EQ(guid_text(Key(name, "sublayer")), "{1FFCAEE8-B7DF-72FB-0CA4-DA66D67C157B}");
  const std::string other = "CorvaneTun-7bd4f6bad72c13f5d0f4";
  EXPECT_EQ(guid_text(Key(other, "provider")), "{9AEC2DE6-FCFA-4D0B-8E4F-E35418F110B7}");
  EXPECT_EQ(guid_text(Key(other, "sublayer")), "{7FB93405-C080-FAE1-A730-0FF3F8297FC8}");
}

// The tool's service name and filter keys are made from the build's one tenant setting, the one
// the client's names end in.
TEST(Keys, TheToolsNamesComeFromTheBuildsTenantSetting) {
  // Reads the id through the manifest, while SWEEP_TENANT is the compile-time value; the two must
  // agree, or the tool would look for another service's filters.
  const auto tenant = manifest_tenant(embedded_manifest());
  ASSERT_TRUE(tenant);
  EXPECT_EQ(*tenant, SWEEP_TENANT);
  EXPECT_EQ(sweep::testing::legacy_name(), std::string("CorvaneTun-") + SWEEP_TENANT);
}

TEST(Keys, SameInputsSameKeyOtherwiseDifferent) {
  const std::string name = "CorvaneTun-7bd4f6bad72c13f5d0f4";
  EXPECT_EQ(Key(name, "provider"), Key(name, "provider"));
  EXPECT_NE(Key(name, "provider"), Key(name, "sublayer"));
  // The names differ only in their last digit.
  EXPECT_NE(Key(name, "provider"), Key("CorvaneTun-7bd4f6bad72c13f5d0f5", "provider"));
  // The kind is hashed as written, so its case matters.
  EXPECT_NE(Key(name, "provider"), Key(name, "Provider"));
  // The zero byte between the parts keeps "a"+"bc" apart from "ab"+"c".
  EXPECT_NE(Key("ab", "c"), Key("a", "bc"));
}

TEST(Guids, TextRoundTrip) {
  auto g = Key("x", "provider");
  EXPECT_EQ(parse_guid(guid_text(g)), g);
  auto lower = guid_text(g);
  for (auto& c : lower) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  // Dropping the first and last characters removes the braces, so this covers both the bare form
  // and lowercase digits.
  EXPECT_EQ(parse_guid(lower.substr(1, 36)), g);
  // One digit short in the last group.
  EXPECT_FALSE(parse_guid("{9AEC2DE6-FCFA-4D0B-8E4F-E35418F110B}"));
  // The right length, but G is not a hexadecimal digit.
  EXPECT_FALSE(parse_guid("{9AEC2DE6-FCFA-4D0B-8E4F-E35418F110BG}"));
  // Still 36 characters, with the first dash moved to the end, so a check of length alone would
  // pass it.
  EXPECT_FALSE(parse_guid("9AEC2DE6FCFA-4D0B-8E4F-E35418F110B7-"));
  // Dashes in place of digits: fewer than sixteen bytes, or a last pair that starts on the
  // view's last character and takes its second digit from beyond the view.
  const std::string_view past_view = std::string_view("9AEC2DE6-FCFA-4D0B-8E4F--35418F110B7A").substr(0, 36);
  for (std::string_view text : {std::string_view("{9AEC2DE6-FCFA-4D0B-8E4F-E35418F1--B7}"),
                                std::string_view("9AEC2DE6-FCFA-4D0B-8E4F-E35418F1--B7"), past_view,
                                std::string_view("-9AEC2DE-FCFA-4D0B-8E4F-E35418F110B7")}) {
    EXPECT_FALSE(parse_guid(text)) << text;
  }
}

// Member order matters: the engine takes the root of machine_ and the recorder refers to the
// engine, so each must be constructed after the one it uses.
class GuardTest : public ::testing::Test {
 protected:
  const std::string name_ = sweep::testing::legacy_name();
  MachineState machine_;
  FileFilterEngine engine_{machine_.root()};
  RecordingEngine recorder_{engine_};

  // One whole cleanup through the recorder. The result of Clear is kept across the explicit Close,
  // so a test sees the transaction's outcome and not that of closing.
  Status clear() {
    auto guard = Guard::OpenForCleanup(recorder_, name_);
    if (!guard) return std::unexpected(guard.error());
    auto done = (*guard)->Clear();
    (*guard)->Close();
    return done;
  }

  // Looks only at the fixture's own engine, and is meaningful once the guard has been closed.
  void expect_nothing_left_open() {
    EXPECT_EQ(engine_.open_sessions(), 0u);
    EXPECT_EQ(engine_.open_enum_handles(), 0u);
    EXPECT_EQ(engine_.unfreed_arrays(), 0u);
  }
};

TEST_F(GuardTest, OpensTheSessionTheLegacyServiceUsed) {
  machine_.write_store(name_, {});
  auto guard = Guard::OpenForCleanup(recorder_, name_);
  ASSERT_TRUE(guard);
  ASSERT_EQ(recorder_.sessions.size(), 1u);
  // Literals are used here instead of the constants, so an accidental change to a constant fails
  // the test.
  EXPECT_EQ(recorder_.sessions[0].display_name, "Corvane TUN restart protection");
  EXPECT_EQ(recorder_.sessions[0].txn_wait_timeout_ms, 5000u);
  EXPECT_EQ(recorder_.sessions[0].flags, 0u);
  EXPECT_EQ((*guard)->provider(), Key(name_, "provider"));
  EXPECT_EQ((*guard)->layer(), Key(name_, "sublayer"));
  (*guard)->Close();
  (*guard)->Close();
  // Two explicit closes reach the engine once, because the first resets the handle to 0.
  EXPECT_EQ(std::count(recorder_.calls.begin(), recorder_.calls.end(), "FwpmEngineClose0"), 1);
  expect_nothing_left_open();
}

TEST_F(GuardTest, DeletesOnlyFiltersCarryingBothKeys) {
  const auto provider = Key(name_, "provider");
  const auto sublayer = Key(name_, "sublayer");
  const auto other = Key("CorvaneTun-0000000000000000000", "provider");
  // Filters 2, 3 and 4 each miss one half of the match. The owned ones stand first and last, so
  // the scan has to carry on past the mismatches.
  std::vector<StoredFilter> filters = {
      {numbered_guid(1), provider, sublayer},
      {numbered_guid(2), std::nullopt, sublayer},    // right sublayer, no provider
      {numbered_guid(3), other, sublayer},           // another provider
      {numbered_guid(4), provider, numbered_guid(9, 7)},  // right provider, another sublayer
      {numbered_guid(5), provider, sublayer},
  };
  machine_.write_store(name_, filters);
  ASSERT_TRUE(clear());
  // The comparison is ordered, so the survivors must also keep their places in the store.
  EXPECT_THAT(machine_.filter_keys(), ElementsAre(numbered_guid(2), numbered_guid(3), numbered_guid(4)));
  // The provider and the sublayer stay registered.
  auto store = machine_.read_store();
  EXPECT_EQ(store["providers"].size(), 1u);
  EXPECT_EQ(store["sublayers"].size(), 1u);
  expect_nothing_left_open();
}

TEST_F(GuardTest, NothingOwnedCommitsAnEmptyTransaction) {
  // The only filter has the right sublayer but no provider, so it is not owned.
  machine_.write_store(name_, {{numbered_guid(2), std::nullopt, Key(name_, "sublayer")}});
  auto before = machine_.read_store();
  ASSERT_TRUE(clear());
  EXPECT_EQ(machine_.read_store(), before);
  // An empty list of rules is a successful step, so the transaction is committed and not aborted.
  EXPECT_THAT(recorder_.calls, ::testing::Contains("FwpmTransactionCommit0"));
  EXPECT_THAT(recorder_.calls, ::testing::Not(::testing::Contains("FwpmTransactionAbort0")));
  // No store at all: the same.
  std::filesystem::remove(machine_.store_file());
  ASSERT_TRUE(clear());
  expect_nothing_left_open();
}

TEST_F(GuardTest, ThreeHundredFiltersAreFoundInBatchesAndDeletedInOneTransaction) {
  auto filters = machine_.owned_filters(name_, 300);
  machine_.write_store(name_, filters);
  ASSERT_TRUE(clear());
  EXPECT_TRUE(machine_.filter_keys().empty());
  // 300 filters at 128 a call take three calls, and a fourth is needed to see the empty batch that
  // ends the listing.
  EXPECT_THAT(recorder_.requested, ElementsAre(128u, 128u, 128u, 128u));
  EXPECT_THAT(recorder_.returned, ElementsAre(128u, 128u, 44u, 0u));
  // Taken from the counter, since `calls` folds consecutive deletions into one entry.
  EXPECT_EQ(recorder_.deletions, 300u);
  EXPECT_EQ(std::count(recorder_.calls.begin(), recorder_.calls.end(), "FwpmTransactionBegin0"), 1);
  EXPECT_EQ(std::count(recorder_.calls.begin(), recorder_.calls.end(), "FwpmTransactionCommit0"), 1);
  expect_nothing_left_open();
}

TEST_F(GuardTest, AShortBatchDoesNotEndTheListing) {
  // An engine that hands out at most 50 entries per call: only the empty batch ends the listing.
  struct Stingy final : public FilterEngine {
    // Forwards everything unchanged except the batch size in filter_enum.
    explicit Stingy(FilterEngine& e) : inner(e) {}
    FilterEngine& inner;
    std::uint32_t engine_open(const EngineSession& s, EngineHandle* h) override { return inner.engine_open(s, h); }
    std::uint32_t engine_close(EngineHandle h) override { return inner.engine_close(h); }
    std::uint32_t transaction_begin(EngineHandle h, std::uint32_t f) override { return inner.transaction_begin(h, f); }
    std::uint32_t transaction_commit(EngineHandle h) override { return inner.transaction_commit(h); }
    std::uint32_t transaction_abort(EngineHandle h) override { return inner.transaction_abort(h); }
    std::uint32_t filter_create_enum_handle(EngineHandle h, EnumHandle* e) override {
      return inner.filter_create_enum_handle(h, e);
    }
    std::uint32_t filter_enum(EngineHandle h, EnumHandle e, std::uint32_t, FilterArray** a, std::uint32_t* n) override {
      // The requested size is ignored in favour of 50, so even the first batch is shorter than the
      // 128 asked for.
      return inner.filter_enum(h, e, 50, a, n);
    }
    std::uint32_t filter_destroy_enum_handle(EngineHandle h, EnumHandle e) override {
      return inner.filter_destroy_enum_handle(h, e);
    }
    std::uint32_t filter_delete_by_key(EngineHandle h, const Guid& k) override { return inner.filter_delete_by_key(h, k); }
    void free_memory(FilterArray** m) override { inner.free_memory(m); }
  } stingy(engine_);
  // 130 filters arrive as 50, 50, 30 and 0. Stopping at the first short batch would delete 50 and
  // leave 80 behind.
  machine_.write_store(name_, machine_.owned_filters(name_, 130));
  auto guard = Guard::OpenForCleanup(stingy, name_);
  ASSERT_TRUE(guard);
  ASSERT_TRUE((*guard)->Clear());
  EXPECT_TRUE(machine_.filter_keys().empty());
}

// Each failure inside the transaction aborts it and leaves every filter in place.
TEST_F(GuardTest, AFailureInsideTheTransactionLeavesEveryFilter) {
  // `call` is the engine call made to fail, `after` the number of such calls that succeed first,
  // and `must_not_follow` the calls that may not appear at all.
  struct Case {
    const char* call;
    int after;
    std::vector<std::string> must_not_follow;
  };
  // The cases fail midway through the deletions, at the first deletion, at the second batch of the
  // listing, at the creation of the listing and at the commit. With the second batch failing, 128
  // filters are already known, yet none may be deleted.
  const Case cases[] = {
      {"FwpmFilterDeleteByKey0", 150, {}},
      {"FwpmFilterDeleteByKey0", 0, {}},
      {"FwpmFilterEnum0", 1, {"FwpmFilterDeleteByKey0"}},
      {"FwpmFilterCreateEnumHandle0", 0, {"FwpmFilterEnum0", "FwpmFilterDeleteByKey0"}},
      {"FwpmTransactionCommit0", 0, {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.call) + " after " + std::to_string(c.after));
    auto filters = machine_.owned_filters(name_, 300);
    const std::uint32_t status = 0x80320003;
    // Rewrites the whole store, so each case starts again with 300 filters and only its own fault.
    machine_.write_store(name_, filters, {{c.call, {{"after", c.after}, {"status", status}}}});
    auto before = machine_.read_store();
    // A new engine and recorder for each case keep call lists and resource counts from carrying
    // over.
    FileFilterEngine engine(machine_.root());
    RecordingEngine recorder(engine);
    auto guard = Guard::OpenForCleanup(recorder, name_);
    ASSERT_TRUE(guard);
    auto done = (*guard)->Clear();
    ASSERT_FALSE(done);
    // The status must be that of the failed call, not the result of the abort that follows it.
    EXPECT_EQ(done.error().code, status);
    EXPECT_EQ(done.error().text, "The filter does not exist.");
    // With 150 deletions already done in the first case, equality shows that the abort brought
    // them back.
    EXPECT_EQ(machine_.read_store(), before);
    // The guard is still open here, so no close has been recorded and the abort must be the last
    // entry.
    EXPECT_EQ(recorder.calls.back(), "FwpmTransactionAbort0");
    for (const auto& call : c.must_not_follow)
      EXPECT_THAT(recorder.calls, ::testing::Not(::testing::Contains(call)));
    if (std::string(c.call) == "FwpmFilterDeleteByKey0") {
      // The recorder counts before forwarding, so the failing deletion is included: 150 successes
      // give 151.
      EXPECT_EQ(recorder.deletions, std::size_t(c.after + 1));
    }
    (*guard)->Close();
    // Counted after Close, so a session still open here would be a leak, not the guard's own.
    EXPECT_EQ(engine.open_sessions(), 0u);
    EXPECT_EQ(engine.open_enum_handles(), 0u);
    EXPECT_EQ(engine.unfreed_arrays(), 0u);
  }
}

TEST_F(GuardTest, AFailedBeginAttemptsNothingElse) {
  machine_.write_store(name_, machine_.owned_filters(name_, 3),
                       {{"FwpmTransactionBegin0", {{"after", 0}, {"status", 0x80320012u}}}});
  auto done = clear();
  ASSERT_FALSE(done);
  EXPECT_EQ(done.error().text, "The call timed out while waiting to acquire the transaction lock.");
  // There is no abort in the list, since no transaction was started; the close comes from clear().
  EXPECT_THAT(recorder_.calls, ElementsAre("FwpmEngineOpen0", "FwpmTransactionBegin0", "FwpmEngineClose0"));
  EXPECT_EQ(machine_.filter_keys().size(), 3u);
}

// With no guard returned, nobody could close a session later, so a failed open must leave none
// behind.
TEST_F(GuardTest, AFailedOpenGivesNoGuard) {
  machine_.write_store(name_, {}, {{"FwpmEngineOpen0", {{"after", 0}, {"status", 5}}}});
  auto guard = Guard::OpenForCleanup(recorder_, name_);
  ASSERT_FALSE(guard);
  EXPECT_EQ(guard.error().text, "Access is denied.");
  EXPECT_EQ(engine_.open_sessions(), 0u);
}

}  // namespace
}  // namespace sweep::wfp
