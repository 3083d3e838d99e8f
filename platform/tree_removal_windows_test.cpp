#include "platform/tree_removal.h"

#include <fstream>

#include <gtest/gtest.h>

#include "base/win32.h"

namespace platform {
namespace {

namespace fs = std::filesystem;

class WindowsTreeRemoval : public ::testing::Test {
 protected:
  void SetUp() override {
    root_ = fs::temp_directory_path() / ("tree-removal-" + std::to_string(::GetCurrentProcessId()));
    fs::remove_all(root_);
    fs::create_directories(root_ / "work");
    fs::create_directories(root_ / "outside");
    std::ofstream(root_ / "outside" / "keep.txt") << "kept";
  }
  void TearDown() override {
    std::error_code ec;
    fs::remove_all(root_, ec);
  }
  // A link to `target` at `link`; false where none was made (the system may refuse this user
  // links, and Wine's call reports success without making one).
  bool make_dir_link(const fs::path& link, const fs::path& target) {
    return ::CreateSymbolicLinkW(link.c_str(), target.c_str(),
                                 SYMBOLIC_LINK_FLAG_DIRECTORY | SYMBOLIC_LINK_FLAG_ALLOW_UNPRIVILEGED_CREATE) &&
           ::GetFileAttributesW(link.c_str()) != INVALID_FILE_ATTRIBUTES;
  }
  base::UniqueFd work() {
    const std::string parts[] = {"work"};
    auto fd = open_dir_beneath(root_, parts);
    EXPECT_TRUE(fd) << (fd ? "" : fd.error().text);
    return fd ? std::move(*fd) : base::UniqueFd();
  }
  fs::path root_;
};

TEST_F(WindowsTreeRemoval, RemovesTheWholeTreeReadOnlyFilesIncluded) {
  fs::create_directories(root_ / "work" / "cache" / "a" / "b");
  std::ofstream(root_ / "work" / "cache" / "top.bin") << "x";
  std::ofstream(root_ / "work" / "cache" / "a" / "b" / "deep.txt") << "y";
  const auto locked = root_ / "work" / "cache" / "a" / "locked.txt";
  std::ofstream(locked) << "z";
  ASSERT_TRUE(::SetFileAttributesW(locked.c_str(), FILE_ATTRIBUTE_READONLY));
  std::ofstream(root_ / "work" / "beside.txt") << "stays";

  auto dir = work();
  ASSERT_TRUE(dir);
  auto removed = remove_tree_at(dir.get(), "cache");
  ASSERT_TRUE(removed) << removed.error().text;
  EXPECT_FALSE(fs::exists(root_ / "work" / "cache"));
  EXPECT_TRUE(fs::exists(root_ / "work" / "beside.txt"));
  // Already gone is done; a name that would walk further is refused.
  EXPECT_TRUE(remove_tree_at(dir.get(), "cache"));
  for (const char* bad : {"..", ".", "", "a\\b", "a/b"}) EXPECT_FALSE(remove_tree_at(dir.get(), bad)) << bad;
  EXPECT_TRUE(fs::exists(root_ / "work" / "beside.txt"));
}

TEST_F(WindowsTreeRemoval, ALinkIsRemovedAsItselfAndNeverWalkedThrough) {
  fs::create_directories(root_ / "work" / "cache");
  if (!make_dir_link(root_ / "work" / "cache" / "escape", root_ / "outside")) {
    if (base::win::running_under_wine()) GTEST_SKIP() << "Wine: CreateSymbolicLinkW: reports success and makes no link";
    GTEST_SKIP() << "symbolic links need developer mode or the privilege to create them";
  }
  auto link = is_link(root_ / "work" / "cache" / "escape");
  ASSERT_TRUE(link) << link.error().text;
  EXPECT_TRUE(*link);
  auto dir_itself = is_link(root_ / "work" / "cache");
  ASSERT_TRUE(dir_itself) << dir_itself.error().text;
  EXPECT_FALSE(*dir_itself);
  const std::string through[] = {"work", "cache", "escape"};
  EXPECT_FALSE(open_dir_beneath(root_, through));

  auto dir = work();
  ASSERT_TRUE(dir);
  auto removed = remove_tree_at(dir.get(), "cache");
  ASSERT_TRUE(removed) << removed.error().text;
  EXPECT_FALSE(fs::exists(root_ / "work" / "cache"));
  EXPECT_TRUE(fs::exists(root_ / "outside" / "keep.txt"));
}

TEST_F(WindowsTreeRemoval, OpeningBeneathNeedsEveryPartToBeADirectory) {
  const std::string missing[] = {"work", "absent"};
  EXPECT_FALSE(open_dir_beneath(root_, missing));
  const std::string file[] = {"outside", "keep.txt"};
  EXPECT_FALSE(open_dir_beneath(root_, file));
  EXPECT_FALSE(is_link(root_ / "absent"));
}

}  // namespace
}  // namespace platform
