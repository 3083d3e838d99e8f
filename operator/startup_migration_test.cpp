#include "operator/startup_migration.h"

#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <sstream>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "operator/private_store.h"

namespace op {
namespace {

namespace fs = std::filesystem;
using ::testing::ElementsAre;
using ::testing::HasSubstr;

class StartupMigrationTest : public ::testing::Test {
 protected:
  void SetUp() override {
    char tmpl[] = "/tmp/startup-migration-test-XXXXXX";
    ASSERT_NE(::mkdtemp(tmpl), nullptr);
    data_ = tmpl;
  }
  void TearDown() override { fs::remove_all(data_); }

  static void put(const fs::path& p, std::string_view bytes) {
    fs::create_directories(p.parent_path());
    std::ofstream out(p, std::ios::binary | std::ios::trunc);
    out << bytes;
  }
  static std::string slurp(const fs::path& p) {
    std::ifstream in(p, std::ios::binary);
    std::ostringstream s;
    s << in.rdbuf();
    return s.str();
  }

  fs::path data_;
};

TEST_F(StartupMigrationTest, NothingToDoOnAFreshDataDirectory) {
  auto report = migrate_private_cache_at_startup(data_);
  ASSERT_TRUE(report) << report.error().text;
  EXPECT_TRUE(report->damaged.empty());
  EXPECT_TRUE(fs::is_empty(data_));
}

TEST_F(StartupMigrationTest, NumberedFoldersAreEncryptedAndCrashLeftoversRemoved) {
  fs::path subs = data_ / "subscriptions";
  put(subs / "12.json", R"({"id":"12"})");
  ASSERT_TRUE(write_private_cache(subs / "3.json", R"({"id":"3"})"));
  put(subs / "42.pending", "half");
  put(subs / "4a.pending", "keep");
  put(subs / ".pending", "keep");
  put(subs / "42.pending-00112233445566778899aabb", "keep");
  put(data_ / "nodes" / "7.json", "[]");

  auto report = migrate_private_cache_at_startup(data_);
  ASSERT_TRUE(report) << report.error().text;
  EXPECT_TRUE(report->damaged.empty());

  EXPECT_FALSE(fs::exists(subs / "12.json"));
  EXPECT_EQ(read_private_cache(subs / "12.json").value(), R"({"id":"12"})");
  EXPECT_EQ(read_private_cache(subs / "3.json").value(), R"({"id":"3"})");
  EXPECT_FALSE(fs::exists(subs / "42.pending"));
  EXPECT_TRUE(fs::exists(subs / "4a.pending"));
  EXPECT_TRUE(fs::exists(subs / ".pending"));
  EXPECT_TRUE(fs::exists(subs / "42.pending-00112233445566778899aabb"));
  EXPECT_FALSE(fs::exists(data_ / "nodes" / "7.json"));
  EXPECT_EQ(slurp(data_ / "nodes" / "7.enc").substr(0, 4), "QNP1");
}

TEST_F(StartupMigrationTest, PlainKernelConfigurationsAreEncryptedAndValidationFilesRemoved) {
  fs::path pelk = data_ / "cores" / "pelk";
  put(pelk / "config.yaml", "mixed-port: 7890\n");
  put(data_ / "cores" / "sing-box" / "config.json", "{}");
  put(data_ / "cores" / "mihomo" / "check-config", "x");
  put(data_ / "cores" / "mihomo" / "validation.log", "x");
  put(data_ / "cores" / "mihomo" / "config.yaml.bak", "keep");
  fs::create_directories(pelk / "node-validation");

  auto report = migrate_private_cache_at_startup(data_);
  ASSERT_TRUE(report) << report.error().text;
  EXPECT_FALSE(fs::exists(pelk / "config.yaml"));
  EXPECT_EQ(read_private_cache(pelk / "config.yaml").value(), "mixed-port: 7890\n");
  EXPECT_EQ(read_private_cache(data_ / "cores" / "sing-box" / "config.json").value(), "{}");
  EXPECT_FALSE(fs::exists(data_ / "cores" / "mihomo" / "check-config"));
  EXPECT_FALSE(fs::exists(data_ / "cores" / "mihomo" / "validation.log"));
  EXPECT_TRUE(fs::exists(data_ / "cores" / "mihomo" / "config.yaml.bak"));
  EXPECT_TRUE(fs::is_directory(pelk / "node-validation"));
}

TEST_F(StartupMigrationTest, OneDamagedStoredFileIsReportedLeftAloneAndStartUpCompletes) {
  fs::path subs = data_ / "subscriptions";
  ASSERT_TRUE(write_private_cache(subs.parent_path() / "subscriptions" / "1.json", "one"));
  put(subs / "2.json", "two (plain)");
  put(subs / "5.pending", "half");
  fs::resize_file(subs / "1.enc", 20);
  std::string damaged = slurp(subs / "1.enc");

  // A kernel directory whose stored configuration no longer opens, beside a plain one.
  fs::path pelk = data_ / "cores" / "pelk";
  ASSERT_TRUE(write_private_cache(pelk / "config.yaml", "stored"));
  fs::remove(pelk / "proxy-cache.key");
  put(pelk / "config.yaml", "plain");
  put(pelk / "check-config", "x");

  auto report = migrate_private_cache_at_startup(data_);
  ASSERT_TRUE(report) << report.error().text;
  ASSERT_EQ(report->damaged.size(), 2u);
  EXPECT_THAT(report->damaged[0], HasSubstr("1.json: private cache unavailable"));
  EXPECT_THAT(report->damaged[1], HasSubstr("config.yaml"));

  EXPECT_EQ(slurp(subs / "1.enc"), damaged);
  EXPECT_EQ(read_private_cache(subs / "2.json").value(), "two (plain)");
  EXPECT_FALSE(fs::exists(subs / "5.pending"));
  EXPECT_EQ(slurp(pelk / "config.yaml"), "plain");
  EXPECT_FALSE(fs::exists(pelk / "check-config"));
}

TEST_F(StartupMigrationTest, AFileThatCannotBeReadAtAllFailsStartUp) {
  // Not a damaged stored file but a numbered entry the store cannot read: start-up stops.
  fs::create_directories(data_ / "nodes" / "9.json");
  auto report = migrate_private_cache_at_startup(data_);
  ASSERT_FALSE(report);
  EXPECT_THAT(report.error().text, HasSubstr("9.json"));
}

}  // namespace
}  // namespace op
