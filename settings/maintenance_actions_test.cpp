#include "settings/maintenance_actions.h"

#include <fstream>
#include <map>

#include <gtest/gtest.h>

#include "platform/fakes/paths_fake.h"
#include "platform/fakes/temp_dir.h"
#include "settings/constants.h"

namespace settings {
namespace {

namespace fs = std::filesystem;

struct FakeWindows final : WebViewWindows {
  std::map<std::string, int> cleared;
  std::optional<std::string> failing;
  std::vector<std::string> labels() override {
    std::vector<std::string> out;
    for (const auto& [label, count] : cleared) out.push_back(label);
    return out;
  }
  base::Status clear_browsing_data(const std::string& label) override {
    if (failing == label) return base::fail("clear failed");
    ++cleared[label];
    return {};
  }
};

class CacheClearingTest : public ::testing::Test {
 protected:
  platform::TempDir tmp;
  platform::FakePaths paths{tmp.path()};
  fs::path cache = tmp.path() / "cache";
  fs::path outside = tmp.path() / "outside";
  FakeWindows windows;

  void SetUp() override {
    fs::create_directories(cache);
    fs::create_directories(outside / "keep");
    write(outside / "keep" / "precious.txt");
  }
  static void write(const fs::path& file) {
    fs::create_directories(file.parent_path());
    std::ofstream(file) << "data";
  }
  std::string run(const std::string& action) {
    auto r = run_maintenance_action(paths, windows, action);
    return r ? *r : "error: " + r.error().text;
  }
  bool outside_intact() { return fs::exists(outside / "keep" / "precious.txt"); }
};

TEST_F(CacheClearingTest, NothingToClear) {
  EXPECT_EQ(run("cache"), kCacheEmptyText);
  windows.cleared = {{"main", 0}};
  EXPECT_EQ(run("cache"), kCacheEmptyText);
  EXPECT_EQ(windows.cleared["main"], 0);
}

TEST_F(CacheClearingTest, RemovesTheTargetsAndKeepsEverythingElse) {
  write(cache / "WebKit" / "NetworkCache" / "Version 16" / "Records" / "a" / "blob");
  write(cache / "WebKit" / "LocalStorage" / "keep.db");
  EXPECT_EQ(run("cache"), kCacheClearedText);
  EXPECT_FALSE(fs::exists(cache / "WebKit" / "NetworkCache"));
  EXPECT_TRUE(fs::exists(cache / "WebKit" / "LocalStorage" / "keep.db"));
  write(cache / "disposable" / "x");
  EXPECT_EQ(run("cache"), kCacheClearedText);
  EXPECT_FALSE(fs::exists(cache / "disposable"));
}

// A link planted inside the cache is removed as a link: what it points to stays.
TEST_F(CacheClearingTest, ALinkInsideTheCacheIsNeverFollowed) {
  write(cache / "WebKit" / "NetworkCache" / "entry");
  fs::create_directory_symlink(outside / "keep", cache / "WebKit" / "NetworkCache" / "escape");
  fs::create_symlink(outside / "keep" / "precious.txt", cache / "WebKit" / "NetworkCache" / "file-link");
  EXPECT_EQ(run("cache"), kCacheClearedText);
  EXPECT_FALSE(fs::exists(cache / "WebKit" / "NetworkCache"));
  EXPECT_TRUE(outside_intact());
}

TEST_F(CacheClearingTest, ALinkOnTheWayIsRefusedAndNothingIsRemoved) {
  // The target itself is a link (a junction on Windows).
  fs::create_directory_symlink(outside / "keep", cache / "disposable");
  EXPECT_EQ(run("cache"), "error: " + std::string(kCachePathUnsafeText));
  EXPECT_TRUE(outside_intact());
  fs::remove(cache / "disposable");

  // A directory between the cache and the target.
  fs::create_directories(outside / "webkit" / "NetworkCache");
  write(outside / "webkit" / "NetworkCache" / "x");
  fs::create_directory_symlink(outside / "webkit", cache / "WebKit");
  EXPECT_EQ(run("cache"), "error: " + std::string(kCachePathUnsafeText));
  EXPECT_TRUE(fs::exists(outside / "webkit" / "NetworkCache" / "x"));
  fs::remove(cache / "WebKit");

  // The cache directory itself.
  fs::rename(cache, tmp.path() / "real-cache");
  write(tmp.path() / "real-cache" / "disposable" / "x");
  fs::create_directory_symlink(tmp.path() / "real-cache", cache);
  EXPECT_EQ(run("cache"), "error: " + std::string(kCachePathUnsafeText));
  EXPECT_TRUE(fs::exists(tmp.path() / "real-cache" / "disposable" / "x"));
}

TEST_F(CacheClearingTest, SupportMediaWindowsAreClearedAfterTheTargets) {
  windows.cleared = {{"main", 0}, {"support-player-1", 0}, {"support-menu", 0}};
  EXPECT_EQ(run("cache"), kCacheEmptyText);  // clearing windows is not a removal
  EXPECT_EQ(windows.cleared["support-player-1"], 1);
  EXPECT_EQ(windows.cleared["main"], 0);
  EXPECT_EQ(windows.cleared["support-menu"], 0);
  write(cache / "disposable" / "x");
  windows.failing = "support-player-1";
  EXPECT_EQ(run("cache"), "error: " + std::string(kSupportCacheFailedText));
  EXPECT_FALSE(fs::exists(cache / "disposable"));
}

TEST_F(CacheClearingTest, DnsAndUnknownActions) {
  EXPECT_EQ(run("dns"), "error: " + std::string(kDnsFlushUnsupportedText));
  EXPECT_EQ(run(""), "error: " + std::string(kMaintenanceActionUnknownText));
}

}  // namespace
}  // namespace settings
