#include "storage/atomic_file.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <tuple>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

namespace storage {
namespace {

namespace fs = std::filesystem;
using ::testing::HasSubstr;

class AtomicFileTest : public ::testing::Test {
 protected:
  void SetUp() override {
    char tmpl[] = "/tmp/atomic-file-test-XXXXXX";
    ASSERT_NE(::mkdtemp(tmpl), nullptr);
    dir_ = tmpl;
  }
  void TearDown() override {
    set_atomic_write_hook_for_testing({});
    fs::remove_all(dir_);
  }
  std::vector<std::string> entries() const {
    std::vector<std::string> names;
    for (const auto& e : fs::directory_iterator(dir_)) names.push_back(e.path().filename().string());
    std::sort(names.begin(), names.end());
    return names;
  }
  static mode_t mode_of(const fs::path& p) {
    struct stat st {};
    EXPECT_EQ(::lstat(p.c_str(), &st), 0);
    return st.st_mode & 07777;
  }
  fs::path dir_;
};

TEST_F(AtomicFileTest, WritesReplacesAndReadsBackOwnerOnly) {
  auto path = dir_ / "settings.json";
  ::umask(022);
  ASSERT_TRUE(write_file_atomic(path, "first"));
  ASSERT_TRUE(write_file_atomic(path, "second"));
  auto text = read_file_nofollow(path);
  ASSERT_TRUE(text);
  EXPECT_EQ(*text, "second");
  EXPECT_EQ(mode_of(path), 0600u);
  EXPECT_EQ(entries(), std::vector<std::string>{"settings.json"});
}

TEST_F(AtomicFileTest, FailureAtAnyStepKeepsTheOldFileAndLeavesNoTemporary) {
  auto path = dir_ / "record.json";
  ASSERT_TRUE(write_file_atomic(path, "old content"));
  for (const char* step : {"write", "sync", "rename"}) {
    set_atomic_write_hook_for_testing([step](std::string_view at) -> base::Status {
      if (at == step) return base::fail("injected failure");
      return {};
    });
    auto s = write_file_atomic(path, "new content that must not appear");
    ASSERT_FALSE(s) << step;
    EXPECT_THAT(s.error().text, HasSubstr("injected failure"));
    EXPECT_EQ(read_file_nofollow(path).value_or(""), "old content") << step;
    EXPECT_EQ(entries(), std::vector<std::string>{"record.json"}) << step;
  }
}

TEST_F(AtomicFileTest, RefusesLinks) {
  auto target = dir_ / "target";
  auto link = dir_ / "link";
  ASSERT_TRUE(write_file_atomic(target, "secret"));
  fs::create_symlink(target, link);

  auto r = read_file_nofollow(link);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().text, "refusing to follow a link: " + link.string());

  auto w = write_file_atomic(link, "overwrite");
  ASSERT_FALSE(w);
  EXPECT_THAT(w.error().text, HasSubstr("refusing to follow a link"));
  EXPECT_EQ(read_file_nofollow(target).value_or(""), "secret");
  EXPECT_TRUE(fs::is_symlink(link));

  EXPECT_FALSE(make_owner_only(link));
  auto sub = dir_ / "sublink";
  fs::create_directory_symlink(dir_, sub);
  EXPECT_FALSE(create_private_dirs(sub));
}

// One byte past the limit is enough to tell a file over it, and all a large file costs.
TEST_F(AtomicFileTest, APrefixStopsOneBytePastItsLimit) {
  const auto path = dir_ / "chosen";
  for (auto [size, limit, want] : {std::tuple{0u, 4u, 0u}, std::tuple{4u, 4u, 4u}, std::tuple{5u, 4u, 5u},
                                   std::tuple{200'000u, 4u, 5u}, std::tuple{200'000u, 70'000u, 70'001u}}) {
    ASSERT_TRUE(write_file_atomic(path, std::string(size, 'x')));
    auto read = read_prefix_nofollow(path, limit);
    ASSERT_TRUE(read) << size;
    EXPECT_EQ(read->size(), want) << size << " limited to " << limit;
  }
  const auto link = dir_ / "link";
  fs::create_symlink(path, link);
  EXPECT_FALSE(read_prefix_nofollow(link, 10));
  EXPECT_FALSE(read_prefix_nofollow(dir_ / "absent", 10));
}

TEST_F(AtomicFileTest, MissingFileIsToldApart) {
  auto r = read_file_nofollow(dir_ / "absent");
  ASSERT_FALSE(r);
  EXPECT_TRUE(is_missing(r.error()));
  EXPECT_EQ(r.error().text, "file not found: " + (dir_ / "absent").string());
  auto other = write_file_atomic(dir_ / "nodir" / "file", "x");
  ASSERT_FALSE(other);
  EXPECT_FALSE(is_missing(other.error()));
  // The kind decides, not the wording: a text that merely reads the same is another failure.
  EXPECT_FALSE(is_missing(base::Error(r.error().text)));
}

TEST_F(AtomicFileTest, ReadLimitAndNonRegularFilesAreRefused) {
  ASSERT_TRUE(write_file_atomic(dir_ / "big", std::string(100, 'x')));
  EXPECT_FALSE(read_file_nofollow(dir_ / "big", 99));
  EXPECT_TRUE(read_file_nofollow(dir_ / "big", 100));
  EXPECT_FALSE(read_file_nofollow(dir_));
  EXPECT_FALSE(write_file_atomic(dir_, "x"));
}

TEST_F(AtomicFileTest, PrivateDirectoriesAndOwnerOnlyModes) {
  auto deep = dir_ / "a" / "b" / "c";
  ASSERT_TRUE(create_private_dirs(deep));
  EXPECT_EQ(mode_of(dir_ / "a"), 0700u);
  EXPECT_EQ(mode_of(deep), 0700u);
  ASSERT_TRUE(create_private_dirs(deep));  // existing is fine

  auto file = deep / "f";
  ASSERT_TRUE(write_file_atomic(file, "x", 0644));
  EXPECT_EQ(mode_of(file), 0644u);
  ASSERT_TRUE(make_owner_only(file));
  EXPECT_EQ(mode_of(file), 0600u);
  ::chmod(deep.c_str(), 0755);
  ASSERT_TRUE(make_owner_only(deep));
  EXPECT_EQ(mode_of(deep), 0700u);

  EXPECT_FALSE(create_private_dirs(file));  // a file in the way
}

}  // namespace
}  // namespace storage
