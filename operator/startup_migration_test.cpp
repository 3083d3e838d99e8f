/*
 * Runs the start-up moves on real files in a fresh temporary folder for each test. The tests plant
 * plain, already encrypted, damaged and unrelated files directly on disk, run a move, then look
 * both at the raw files and at what the private cache reads back. A file stored as `12.enc` is
 * still addressed by its plain name `12.json`, in reads and in error texts alike.
 */
#include "operator/startup_migration.h"

#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <sstream>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "storage/test_files.h"

#include "storage/atomic_file.h"
#include "storage/private_store.h"

namespace op {
namespace {

namespace fs = std::filesystem;
using test_files::slurp;
using test_files::put;
using ::testing::HasSubstr;
using ::testing::Not;

class StartupMigrationTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // A writable array, because mkdtemp replaces the trailing X's in place with the name it
    // created.
    char tmpl[] = "/tmp/startup-migration-test-XXXXXX";
    ASSERT_NE(::mkdtemp(tmpl), nullptr);
    dir_ = tmpl;
  }
  void TearDown() override { fs::remove_all(dir_); }


  fs::path dir_;
};

TEST_F(StartupMigrationTest, PlainNumberedFilesAreEncryptedAndOtherFilesLeftAlone) {
  put(dir_ / "12.json", R"({"id":"12"})");
  // Already encrypted before the pass, which must accept it and leave its content readable.
  ASSERT_TRUE(write_private_cache(dir_ / "3.json", R"({"id":"3"})"));
  put(dir_ / "42.pending", "half");
  put(dir_ / "notes.json", "not numbered");

  ASSERT_TRUE(migrate_private_cache_folder(dir_));
  EXPECT_FALSE(fs::exists(dir_ / "12.json"));
  EXPECT_EQ(slurp(dir_ / "12.enc").substr(0, 4), "QNP1");
  EXPECT_EQ(read_private_cache(dir_ / "12.json").value(), R"({"id":"12"})");
  EXPECT_EQ(read_private_cache(dir_ / "3.json").value(), R"({"id":"3"})");
  // Neither name is a number followed by `.json`, so both files keep their bytes.
  EXPECT_EQ(slurp(dir_ / "42.pending"), "half");
  EXPECT_EQ(slurp(dir_ / "notes.json"), "not numbered");
}

TEST_F(StartupMigrationTest, DamagedFilesAreReportedTogetherAndDoNotStopTheOthers) {
  // Load order is 1, 10, 5, 9: each damaged file comes before a plain one that must still move.
  ASSERT_TRUE(write_private_cache(dir_ / "1.json", "one"));
  ASSERT_TRUE(write_private_cache(dir_ / "5.json", "five"));
  // Two kinds of damage: this file is cut to 20 bytes, while the next keeps its length and has one
  // bit flipped at offset 20.
  fs::resize_file(dir_ / "1.enc", 20);
  std::string five = slurp(dir_ / "5.enc");
  five[20] ^= 1;
  put(dir_ / "5.enc", five);
  put(dir_ / "10.json", "ten (plain)");
  put(dir_ / "9.json", "nine (plain)");

  auto moved = migrate_private_cache_folder(dir_);
  ASSERT_FALSE(moved);
  EXPECT_THAT(moved.error().text, HasSubstr("1.json: private cache unavailable"));
  EXPECT_THAT(moved.error().text, HasSubstr("5.json: private cache unavailable"));
  // Moved files must not appear among the failures.
  EXPECT_THAT(moved.error().text, Not(HasSubstr("10.json")));

  // A failed read changes nothing on disk: the cut file still has 20 bytes and the flipped one the
  // same content.
  EXPECT_EQ(fs::file_size(dir_ / "1.enc"), 20u);
  EXPECT_EQ(slurp(dir_ / "5.enc"), five);
  EXPECT_EQ(read_private_cache(dir_ / "10.json").value(), "ten (plain)");
  EXPECT_EQ(read_private_cache(dir_ / "9.json").value(), "nine (plain)");
  EXPECT_FALSE(fs::exists(dir_ / "10.json"));
  EXPECT_FALSE(fs::exists(dir_ / "9.json"));
}

TEST_F(StartupMigrationTest, UnlistableFolderFailsAtOnce) {
  auto moved = migrate_private_cache_folder(dir_ / "absent");
  ASSERT_FALSE(moved);
  EXPECT_TRUE(storage::is_missing(moved.error())) << moved.error().text;
}

TEST_F(StartupMigrationTest, KernelConfigurationIsEncryptedOrItsFailureReturned) {
  put(dir_ / "config.yaml", "mixed-port: 7890\n");
  ASSERT_TRUE(migrate_private_cache_file(dir_ / "config.yaml"));
  EXPECT_FALSE(fs::exists(dir_ / "config.yaml"));
  EXPECT_EQ(read_private_cache(dir_ / "config.yaml").value(), "mixed-port: 7890\n");

  // The stored file's key is gone and a plain file reappeared: the plain file is not touched.
  fs::remove(dir_ / "proxy-cache.key");
  // The encrypted copy from the first move is still there, so the plain file must not quietly take
  // its place.
  put(dir_ / "config.yaml", "plain again");
  auto moved = migrate_private_cache_file(dir_ / "config.yaml");
  ASSERT_FALSE(moved);
  // The plain file exists, so what is reported missing here is the key.
  EXPECT_TRUE(storage::is_missing(moved.error())) << moved.error().text;
  EXPECT_EQ(slurp(dir_ / "config.yaml"), "plain again");
}

}  // namespace
}  // namespace op
