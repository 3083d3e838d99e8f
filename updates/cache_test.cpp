// The update cache on disk: a verified package is found again, anything else empties the cache,
// and links, folders and oversized files are refused without being followed or read.
#include "updates/cache.h"

#include <fstream>

#include <gtest/gtest.h>

#include "platform/fakes/paths_fake.h"
#include "platform/fakes/temp_dir.h"
#include "updates/constants.h"
#include "updates/testing_fixtures.h"

namespace updates {
namespace {

namespace fs = std::filesystem;
using testing::read_fixture;
using testing::signature;
using testing::trust;

class NoCacheDir final : public platform::Paths {
 public:
  base::Result<fs::path> data_dir() const override { return base::fail("no data"); }
  base::Result<fs::path> cache_dir() const override { return base::fail("no cache"); }
  base::Result<fs::path> resources_dir() const override { return base::fail("no resources"); }
  base::Result<fs::path> temp_dir() const override { return base::fail("no temp"); }
  base::Result<fs::path> platform_state_dir() const override { return base::fail("no state"); }
  base::Result<fs::path> runtime_dir() const override { return base::fail("no runtime"); }
};

class UpdateCacheTest : public ::testing::Test {
 protected:
  fs::path dir() const { return tmp_.path() / "cache" / "updates"; }
  UpdateCache open() {
    auto cache = UpdateCache::open(paths_);
    EXPECT_TRUE(cache) << cache.error().text;
    return std::move(*cache);
  }
  void put(const std::string& name, const std::string& content) { std::ofstream(dir() / name, std::ios::binary) << content; }
  std::vector<std::string> names() const {
    std::vector<std::string> out;
    for (const auto& entry : fs::directory_iterator(dir())) out.push_back(entry.path().filename().string());
    std::sort(out.begin(), out.end());
    return out;
  }
  std::string read_error(const UpdateCache& cache, std::string_view name, std::size_t cap) {
    auto read = cache.read(name, cap);
    return read ? "read " + std::to_string(read->size()) + " bytes" : read.error().text;
  }

  platform::TempDir tmp_;
  platform::FakePaths paths_{tmp_.path()};
};

TEST_F(UpdateCacheTest, AStoredPackageThatVerifiesIsFoundAgainAndNoTemporaryFileStays) {
  const std::string package = read_fixture("package.bin");
  const UpdateCache cache = open();
  ASSERT_TRUE(cache.store_package(package, "3.0.4"));
  EXPECT_EQ(names(), (std::vector<std::string>{"package.bin", "package.json"}));
  EXPECT_EQ(*cache.read(kVersionFile, kMaxVersionFileBytes), R"({"version":"3.0.4"})");

  // A later run opens the cache anew and finds the package for the same release.
  const UpdateCache again = open();
  EXPECT_EQ(again.load_verified(trust(), "3.0.4", signature("signed")), dir() / "package.bin");
  EXPECT_EQ(*again.read(kPackageFile, kMaxPackageBytes), package);

  // A write replaces the file whole.
  ASSERT_TRUE(again.write(kVersionFile, R"(["3.0.4"])"));
  EXPECT_EQ(again.load_verified(trust(), "3.0.4", signature("signed")), dir() / "package.bin");
  EXPECT_EQ(names(), (std::vector<std::string>{"package.bin", "package.json"}));
}

TEST_F(UpdateCacheTest, AnythingButAVerifiedPackageOfThisVersionLeavesNothingUsable) {
  const std::string package = read_fixture("package.bin");
  std::string tampered = package;
  tampered[7] ^= 0x40;
  struct Case {
    const char* what;
    std::string package;
    std::string version_file;
    std::string release_version;
    std::string signature_fixture;
  };
  const Case cases[] = {
      {"another version", package, R"({"version":"3.0.5"})", "3.0.4", "signed"},
      {"versions compared as text", package, R"({"version":"v3.0.4"})", "3.0.4", "signed"},
      {"a tampered package", tampered, R"({"version":"3.0.4"})", "3.0.4", "signed"},
      {"signed for another version", package, R"({"version":"3.0.4"})", "3.0.4", "other"},
      {"trailing text", package, R"({"version":"3.0.4"} x)", "3.0.4", "signed"},
      {"no version member", package, R"({"name":"3.0.4"})", "3.0.4", "signed"},
      {"two array elements", package, R"(["3.0.4","3.0.4"])", "3.0.4", "signed"},
      {"no package", "", R"({"version":"3.0.4"})", "3.0.4", "signed"},
  };
  for (const Case& c : cases) {
    const UpdateCache cache = open();
    if (!c.package.empty()) put("package.bin", c.package);
    put("package.json", c.version_file);
    put("pending.download", "x");
    EXPECT_EQ(cache.load_verified(trust(), c.release_version, signature(c.signature_fixture)), std::nullopt) << c.what;
    EXPECT_TRUE(names().empty()) << c.what;
  }
}

TEST_F(UpdateCacheTest, ReadsRefuseLinksFoldersAndFilesJustOverTheirCap) {
  const UpdateCache cache = open();
  EXPECT_EQ(read_error(cache, kVersionFile, kMaxVersionFileBytes), kCacheGoneText);

  put("package.json", std::string(kMaxVersionFileBytes, ' '));
  EXPECT_EQ(read_error(cache, kVersionFile, kMaxVersionFileBytes), "read 16384 bytes");
  put("package.json", std::string(kMaxVersionFileBytes + 1, ' '));
  EXPECT_EQ(read_error(cache, kVersionFile, kMaxVersionFileBytes), kCacheInvalidText);

  // Sparse: the size alone refuses it, nothing is read.
  put("package.bin", "");
  fs::resize_file(dir() / "package.bin", kMaxPackageBytes + 1);
  EXPECT_EQ(read_error(cache, kPackageFile, kMaxPackageBytes), kCacheInvalidText);

  // A link to a package that would verify is not followed.
  fs::remove(dir() / "package.bin");
  std::ofstream(tmp_.path() / "elsewhere.bin", std::ios::binary) << read_fixture("package.bin");
  fs::create_symlink(tmp_.path() / "elsewhere.bin", dir() / "package.bin");
  EXPECT_EQ(read_error(cache, kPackageFile, kMaxPackageBytes), kCacheInvalidText);
  put("package.json", R"({"version":"3.0.4"})");
  EXPECT_EQ(cache.load_verified(trust(), "3.0.4", signature("signed")), std::nullopt);
  EXPECT_TRUE(fs::exists(tmp_.path() / "elsewhere.bin"));  // the link went, not its target

  fs::create_directory(dir() / "package.json");
  EXPECT_EQ(read_error(cache, kVersionFile, kMaxVersionFileBytes), kCacheInvalidText);
}

TEST_F(UpdateCacheTest, AFolderLinkIsRefusedAndNothingIsWrittenThroughOne) {
  const fs::path elsewhere = tmp_.path() / "elsewhere";
  fs::create_directories(elsewhere);
  fs::create_directories(tmp_.path() / "cache");
  fs::create_directory_symlink(elsewhere, dir());
  auto refused = UpdateCache::open(paths_);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().text, kCachePathText);

  // A folder swapped for a link after it was opened: the writes stay in the folder opened.
  fs::remove(dir());
  const UpdateCache cache = open();
  fs::rename(dir(), tmp_.path() / "cache" / "moved");
  fs::create_directory_symlink(elsewhere, dir());
  ASSERT_TRUE(cache.store_package("package", "3.0.4"));
  cache.clear();
  ASSERT_TRUE(cache.write(kVersionFile, "{}"));
  EXPECT_TRUE(fs::is_empty(elsewhere));
  EXPECT_TRUE(fs::exists(tmp_.path() / "cache" / "moved" / "package.json"));
}

TEST_F(UpdateCacheTest, AFolderThatCannotBeHadGivesItsText) {
  auto missing = UpdateCache::open(NoCacheDir{});
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().text, kCacheNotFoundText);
  std::ofstream(tmp_.path() / "cache") << "a file where the cache directory belongs";
  auto blocked = UpdateCache::open(paths_);
  ASSERT_FALSE(blocked);
  EXPECT_EQ(blocked.error().text, kCacheCreateText);
}

}  // namespace
}  // namespace updates
