/*
 * Runs the file-backed filter engine on real store files, checking what sessions see of each
 * other's changes and which codes refusals give. Two engine objects on one root act as independent
 * users of the same store, so a transaction in one can be watched and waited on from the other.
 * Each session opens with its own wait limit in milliseconds, and the store starts with ten
 * filters.
 */
#include "tools/stale-service-sweep/filter_engine.h"

#include <sys/stat.h>
#include <unistd.h>

#include <fstream>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "tools/stale-service-sweep/test_support.h"

namespace sweep {
namespace {

using sweep::testing::MachineState;
using sweep::testing::numbered_guid;

EngineSession session(std::uint32_t wait_ms) { return EngineSession{"test", wait_ms, 0}; }

// Drains an enumeration in batches of at most seven and stops when a batch reports zero, so ten
// filters take more than one filled batch. The array is read before the count is tested, so even
// the empty batch must come with an array.
std::vector<Guid> listed(FileFilterEngine& engine, EngineHandle h) {
  EnumHandle e = 0;
  EXPECT_EQ(engine.filter_create_enum_handle(h, &e), 0u);
  std::vector<Guid> keys;
  for (;;) {
    FilterArray* batch = nullptr;
    std::uint32_t n = 0;
    EXPECT_EQ(engine.filter_enum(h, e, 7, &batch, &n), 0u);
    for (const auto& entry : batch->entries) keys.push_back(entry.filter_key);
    engine.free_memory(&batch);
    if (n == 0) break;
  }
  EXPECT_EQ(engine.filter_destroy_enum_handle(h, e), 0u);
  return keys;
}

class FilterEngineTest : public ::testing::Test {
 protected:
  void SetUp() override { machine_.write_store(name_, machine_.owned_filters(name_, 10)); }
  const std::string name_ = sweep::testing::legacy_name();
  MachineState machine_;
};

TEST_F(FilterEngineTest, ATransactionIsSeenByOthersOnlyOnceCommitted) {
  FileFilterEngine a(machine_.root()), b(machine_.root());
  EngineHandle ha = 0, hb = 0;
  ASSERT_EQ(a.engine_open(session(5000), &ha), 0u);
  ASSERT_EQ(b.engine_open(session(5000), &hb), 0u);

  ASSERT_EQ(a.transaction_begin(ha, 0), 0u);
  // A second begin in the same session gets its own code, not the timeout that another session's
  // transaction leads to.
  EXPECT_EQ(a.transaction_begin(ha, 0), win::kFwpTxnInProgress);
  ASSERT_EQ(a.filter_delete_by_key(ha, numbered_guid(3)), 0u);
  // The session already sees its own uncommitted deletion, so the key is gone for it.
  EXPECT_EQ(a.filter_delete_by_key(ha, numbered_guid(3)), win::kFwpFilterNotFound);
  EXPECT_EQ(listed(a, ha).size(), 9u);
  EXPECT_EQ(listed(b, hb).size(), 10u);  // outside the transaction, the committed store
  ASSERT_EQ(a.transaction_abort(ha), 0u);
  EXPECT_EQ(listed(b, hb).size(), 10u);

  ASSERT_EQ(a.transaction_begin(ha, 0), 0u);
  ASSERT_EQ(a.filter_delete_by_key(ha, numbered_guid(3)), 0u);
  ASSERT_EQ(a.transaction_commit(ha), 0u);
  EXPECT_EQ(a.transaction_commit(ha), win::kFwpNoTxnInProgress);
  auto keys = listed(b, hb);
  EXPECT_EQ(keys.size(), 9u);
  EXPECT_THAT(keys, ::testing::Not(::testing::Contains(numbered_guid(3))));
  EXPECT_EQ(a.engine_close(ha), 0u);
  EXPECT_EQ(b.engine_close(hb), 0u);
  EXPECT_EQ(a.engine_close(ha), win::kInvalidHandle);
}

TEST_F(FilterEngineTest, ASecondTransactionWaitsUpToItsSessionsLimit) {
  FileFilterEngine a(machine_.root()), b(machine_.root());
  EngineHandle ha = 0, hb = 0;
  ASSERT_EQ(a.engine_open(session(5000), &ha), 0u);
  ASSERT_EQ(b.engine_open(session(150), &hb), 0u);
  ASSERT_EQ(a.transaction_begin(ha, 0), 0u);
  auto started = std::chrono::steady_clock::now();
  EXPECT_EQ(b.transaction_begin(hb, 0), win::kFwpTimeout);
  // Only a lower bound is checked, so a slow machine can't fail the test.
  EXPECT_GE(std::chrono::steady_clock::now() - started, std::chrono::milliseconds(150));
  // A deletion outside a transaction is one of its own and waits the same way.
  EXPECT_EQ(b.filter_delete_by_key(hb, numbered_guid(1)), win::kFwpTimeout);
  // Closing the session ends its transaction and frees the lock.
  ASSERT_EQ(a.engine_close(ha), 0u);
  EXPECT_EQ(b.filter_delete_by_key(hb, numbered_guid(1)), 0u);
  EXPECT_EQ(machine_.filter_keys().size(), 9u);
  ASSERT_EQ(b.engine_close(hb), 0u);
}

TEST_F(FilterEngineTest, ADamagedStoreIsRefused) {
  // Well-formed JSON with a bad key gets past the open and is refused when the enumeration is
  // created. The lone bracket written later isn't complete JSON, and there the open itself fails.
  std::ofstream(machine_.store_file()) << R"({"filters":[{"key":"not a guid"}]})";
  FileFilterEngine engine(machine_.root());
  EngineHandle h = 0;
  ASSERT_EQ(engine.engine_open(session(5000), &h), 0u);
  EnumHandle e = 0;
  EXPECT_EQ(engine.filter_create_enum_handle(h, &e), win::kBadDb);
  std::ofstream(machine_.store_file()) << "[";
  EngineHandle h2 = 0;
  EXPECT_EQ(engine.engine_open(session(5000), &h2), win::kBadDb);
}

TEST_F(FilterEngineTest, AStoreThisProcessMayNotChangeCannotBeOpened) {
  if (::geteuid() == 0) GTEST_SKIP() << "root may change anything";
  // Mode 0500 lets the owner list and enter the directory but not create or replace files in it.
  ASSERT_EQ(::chmod(machine_.root().c_str(), 0500), 0);
  FileFilterEngine engine(machine_.root());
  EngineHandle h = 0;
  EXPECT_EQ(engine.engine_open(session(5000), &h), win::kAccessDenied);
  ASSERT_EQ(::chmod(machine_.root().c_str(), 0700), 0);
}

}  // namespace
}  // namespace sweep
