#include "storage/atomic_file.h"

#include <sys/stat.h>

#include <algorithm>
#include <filesystem>
#include <tuple>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "storage/test_files.h"

namespace storage {
namespace {

namespace fs = std::filesystem;
using ::testing::HasSubstr;
using test_files::make_link;
using test_files::owner_only;

class AtomicFileTest : public ::testing::Test {
 protected:
  void SetUp() override { dir_ = test_files::fresh_dir("atomic-file-test"); }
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
  fs::path dir_;
};

TEST_F(AtomicFileTest, WritesReplacesAndReadsBack) {
  auto path = dir_ / "settings.json";
  ASSERT_TRUE(write_file_atomic(path, "first"));
  ASSERT_TRUE(write_file_atomic(path, "second"));
  auto text = read_file_nofollow(path);
  ASSERT_TRUE(text);
  EXPECT_EQ(*text, "second");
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
  if (auto why = make_link(target, link)) GTEST_SKIP() << *why;

  auto r = read_file_nofollow(link);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().text, "refusing to follow a link: " + link.string());
  EXPECT_FALSE(read_prefix_nofollow(link, 10));

  auto w = write_file_atomic(link, "overwrite");
  ASSERT_FALSE(w);
  EXPECT_THAT(w.error().text, HasSubstr("refusing to follow a link"));
  EXPECT_EQ(read_file_nofollow(target).value_or(""), "secret");
  EXPECT_TRUE(fs::is_symlink(link));

  EXPECT_FALSE(make_owner_only(link));
  auto sub = dir_ / "sublink";
  ASSERT_FALSE(make_link(dir_, sub, true));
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

TEST_F(AtomicFileTest, PrivateDirectoriesAndOwnerOnlyAccess) {
  auto deep = dir_ / "a" / "b" / "c";
  ASSERT_TRUE(create_private_dirs(deep));
  ASSERT_TRUE(create_private_dirs(deep));  // existing is fine

  auto secret = deep / "secret";
#ifndef _WIN32
  ::umask(022);
#endif
  ASSERT_TRUE(write_file_atomic(secret, "x"));
  auto file = deep / "f";
  ASSERT_TRUE(write_file_atomic(file, "x", 0644));
  auto before = owner_only(file);
  ASSERT_TRUE(make_owner_only(file));
  test_files::open_to_others(deep);
  ASSERT_TRUE(make_owner_only(deep));
  EXPECT_FALSE(create_private_dirs(file));  // a file in the way

  if (auto why = test_files::access_not_kept()) GTEST_SKIP() << *why;
  EXPECT_FALSE(before) << "a file for others was made owner-only";
  EXPECT_TRUE(owner_only(dir_ / "a", true));
  EXPECT_TRUE(owner_only(secret));
  EXPECT_TRUE(owner_only(file));
  EXPECT_TRUE(owner_only(deep, true));
}

}  // namespace
}  // namespace storage
