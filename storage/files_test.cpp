#include "storage/files.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <filesystem>

#include <gtest/gtest.h>

#include "storage/test_files.h"

namespace storage {
namespace {

namespace fs = std::filesystem;

class FilesTest : public ::testing::Test {
 protected:
  void SetUp() override {
    char tmpl[] = "/tmp/storage-files-test-XXXXXX";
    ASSERT_NE(::mkdtemp(tmpl), nullptr);
    dir_ = tmpl;
    test_files::put(dir_ / "file", "bytes");
    test_files::put(dir_ / "target", "bytes");
    fs::create_directory(dir_ / "dir");
    fs::create_symlink(dir_ / "target", dir_ / "link");
    fs::create_symlink(dir_ / "gone", dir_ / "dangling");
  }
  void TearDown() override { fs::remove_all(dir_); }
  fs::path dir_;
};

// A removal that fails for a reason other than absence must say so, and a directory is never
// removed as if it were a file; a missing path is neither missing-by-error nor present.
TEST_F(FilesTest, RemovalAndMissingByKindOfEntry) {
  struct Case {
    const char* name;
    bool missing;
    bool removes;
  };
  // "file/below" before "file": a path through a file is not missing, and cannot be removed.
  for (const Case& c : {Case{"absent", true, true}, Case{"file/below", false, false}, Case{"file", false, true},
                        Case{"link", false, true}, Case{"dangling", false, true}, Case{"dir", false, false}}) {
    SCOPED_TRACE(c.name);
    const fs::path path = dir_ / c.name;
    EXPECT_EQ(path_missing(path), c.missing);
    EXPECT_EQ(remove_file(path).has_value(), c.removes);
  }
  EXPECT_TRUE(fs::exists(dir_ / "target")) << "removing the link removed what it points to";
  EXPECT_TRUE(fs::is_directory(dir_ / "dir"));
}

TEST_F(FilesTest, FilesInADirectoryHeldOpen) {
  base::UniqueFd dir(::open(dir_.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  ASSERT_TRUE(dir);

  base::UniqueFd link = open_in_dir_for_reading(dir.get(), "link");
  EXPECT_FALSE(link);
  EXPECT_EQ(errno, ELOOP);

  base::UniqueFd created = create_new_in_dir(dir.get(), "new", 0600);
  ASSERT_TRUE(created);
  EXPECT_EQ(test_files::mode_of(dir_ / "new"), 0600u);
  EXPECT_FALSE(create_new_in_dir(dir.get(), "new", 0600)) << "an existing file was opened again";
  EXPECT_FALSE(create_new_in_dir(dir.get(), "dangling", 0600)) << "created through a link";
  EXPECT_FALSE(fs::exists(dir_ / "gone"));

  ASSERT_TRUE(rename_in_dir(dir.get(), "new", "file"));
  EXPECT_EQ(test_files::slurp(dir_ / "file"), "");
  EXPECT_TRUE(remove_in_dir(dir.get(), "file"));
  EXPECT_TRUE(remove_in_dir(dir.get(), "file")) << "a missing file counts as removed";
  EXPECT_FALSE(remove_in_dir(dir.get(), "dir"));
}

TEST_F(FilesTest, IdentityFollowsTheFileNotTheName) {
  auto first = file_identity(dir_ / "file");
  ASSERT_TRUE(first);
  EXPECT_EQ(file_identity(dir_ / "file"), first);
  // Kept open so the replaced file's inode cannot be handed to its successor.
  base::UniqueFd held(::open((dir_ / "file").c_str(), O_RDONLY | O_CLOEXEC));
  ASSERT_TRUE(rename_file(dir_ / "file", dir_ / "old"));
  test_files::put(dir_ / "file", "other");
  EXPECT_NE(file_identity(dir_ / "file"), first);
  EXPECT_EQ(file_identity(dir_ / "old"), first);
  EXPECT_NE(file_identity(dir_ / "link"), first) << "the link was followed";
  EXPECT_FALSE(file_identity(dir_ / "absent"));
}

}  // namespace
}  // namespace storage
