#include "storage/files.h"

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
    dir_ = test_files::fresh_dir("storage-files-test");
    test_files::put(dir_ / "file", "bytes");
    test_files::put(dir_ / "target", "bytes");
    fs::create_directory(dir_ / "dir");
  }
  void TearDown() override { fs::remove_all(dir_); }
  // A link to a file and a link to nothing; the reason, for a skip, when the system makes none.
  std::optional<std::string> make_links() {
    if (auto why = test_files::make_link(dir_ / "target", dir_ / "link")) return why;
    return test_files::make_link(dir_ / "gone", dir_ / "dangling");
  }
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
  for (const Case& c : {Case{"absent", true, true}, Case{"absent-dir/x", true, true}, Case{"file/below", false, false},
                        Case{"file", false, true}, Case{"dir", false, false}}) {
    SCOPED_TRACE(c.name);
    const fs::path path = dir_ / c.name;
    EXPECT_EQ(path_missing(path), c.missing);
    EXPECT_EQ(remove_file(path).has_value(), c.removes);
  }
  EXPECT_TRUE(fs::is_directory(dir_ / "dir"));
  EXPECT_EQ(entry_kind(dir_ / "dir"), EntryKind::kDirectory);
  EXPECT_EQ(entry_kind(dir_ / "target"), EntryKind::kFile);
  EXPECT_EQ(entry_kind(dir_ / "absent"), EntryKind::kMissing);
}

// A link is an entry of its own: removed as itself, never read, created through or identified
// as what it points to.
TEST_F(FilesTest, LinksAreEntriesOfTheirOwn) {
  if (auto why = make_links()) GTEST_SKIP() << *why;
  const auto first = file_identity(dir_ / "target");
  ASSERT_TRUE(first);
  EXPECT_NE(file_identity(dir_ / "link"), first) << "the link was followed";
  EXPECT_EQ(entry_kind(dir_ / "link"), EntryKind::kLink);

  base::UniqueFd dir = open_directory_nofollow(dir_);
  ASSERT_TRUE(dir);
  base::UniqueFd link = open_in_dir_for_reading(dir.get(), "link");
  EXPECT_FALSE(link);
  EXPECT_EQ(errno, ELOOP);
  EXPECT_FALSE(create_new_in_dir(dir.get(), "dangling", 0600)) << "created through a link";
  EXPECT_FALSE(fs::exists(dir_ / "gone"));
  EXPECT_FALSE(open_directory_nofollow(dir_ / "link"));

  for (const char* name : {"link", "dangling"}) {
    EXPECT_FALSE(path_missing(dir_ / name)) << name;
    EXPECT_TRUE(remove_file(dir_ / name)) << name;
  }
  EXPECT_TRUE(fs::exists(dir_ / "target")) << "removing the link removed what it points to";
}

TEST_F(FilesTest, FilesInADirectoryHeldOpen) {
  base::UniqueFd dir = open_directory_nofollow(dir_);
  ASSERT_TRUE(dir);
  EXPECT_FALSE(open_directory_nofollow(dir_ / "file"));

  base::UniqueFd absent = open_in_dir_for_reading(dir.get(), "absent");
  EXPECT_FALSE(absent);
  EXPECT_EQ(errno, ENOENT);
  EXPECT_EQ(entry_kind_in_dir(dir.get(), "target"), EntryKind::kFile);

  base::UniqueFd created = create_new_in_dir(dir.get(), "new", 0600);
  ASSERT_TRUE(created);
  ASSERT_TRUE(base::write_all(created.get(), "new bytes"));
  EXPECT_TRUE(flush_file(created.get()));
  created.reset();
  base::UniqueFd again = create_new_in_dir(dir.get(), "new", 0600);
  EXPECT_FALSE(again) << "an existing file was opened again";
  EXPECT_EQ(errno, EEXIST);
  base::UniqueFd read = open_in_dir_for_reading(dir.get(), "new");
  ASSERT_TRUE(read);
  char bytes[32];
  EXPECT_EQ(read_some(read.get(), bytes, sizeof bytes).value_or(0), 9u);
  EXPECT_EQ(open_file_facts(read.get()).value().bytes, 9u);
  EXPECT_TRUE(open_file_facts(read.get()).value().regular);
  read.reset();

  base::UniqueFd sub = open_or_create_dir_in_dir(dir.get(), "sub");
  ASSERT_TRUE(sub);
  EXPECT_TRUE(fs::is_directory(dir_ / "sub"));
  EXPECT_TRUE(open_or_create_dir_in_dir(dir.get(), "sub")) << "an existing folder is opened";

  ASSERT_TRUE(rename_in_dir(dir.get(), "new", "file"));
  EXPECT_EQ(test_files::slurp(dir_ / "file"), "new bytes");
  EXPECT_TRUE(remove_in_dir(dir.get(), "file"));
  EXPECT_TRUE(remove_in_dir(dir.get(), "file")) << "a missing file counts as removed";
  EXPECT_FALSE(remove_in_dir(dir.get(), "dir"));
}

TEST_F(FilesTest, CreatedFilesAndFoldersAreOwnerOnly) {
#ifndef _WIN32
  ::umask(022);
#endif
  base::UniqueFd dir = open_directory_nofollow(dir_);
  ASSERT_TRUE(dir);
  ASSERT_TRUE(create_new_in_dir(dir.get(), "new", 0600));
  ASSERT_TRUE(open_or_create_dir_in_dir(dir.get(), "sub"));
  auto fresh = create_fresh_private_dir(dir_, "session-");
  ASSERT_TRUE(fresh) << fresh.error().text;
  EXPECT_EQ(fresh->parent_path(), dir_);
  EXPECT_TRUE(fresh->filename().string().starts_with("session-"));
  EXPECT_EQ(fresh->filename().string().size(), 14u);
  EXPECT_NE(create_fresh_private_dir(dir_, "session-").value(), *fresh);
  test_files::put(dir_ / "opened", "x");
  test_files::open_to_others(dir_ / "opened");
  base::UniqueFd opened = open_for_reading(dir_ / "opened", false, false);
  ASSERT_TRUE(opened);
  EXPECT_TRUE(set_mode(opened.get(), 0600));

  if (auto why = test_files::access_not_kept()) GTEST_SKIP() << *why;
  EXPECT_TRUE(test_files::owner_only(dir_ / "new"));
  EXPECT_TRUE(test_files::owner_only(dir_ / "sub", true));
  EXPECT_TRUE(test_files::owner_only(*fresh, true));
  EXPECT_TRUE(test_files::owner_only(dir_ / "opened"));
}

TEST_F(FilesTest, IdentityFollowsTheFileNotTheName) {
  auto first = file_identity(dir_ / "file");
  ASSERT_TRUE(first);
  EXPECT_EQ(file_identity(dir_ / "file"), first);
  // Kept open so the replaced file's inode cannot be handed to its successor.
  base::UniqueFd held = open_for_reading(dir_ / "file", false, false);
  ASSERT_TRUE(held);
  ASSERT_TRUE(rename_file(dir_ / "file", dir_ / "old"));
  test_files::put(dir_ / "file", "other");
  EXPECT_NE(file_identity(dir_ / "file"), first);
  EXPECT_EQ(file_identity(dir_ / "old"), first);
  EXPECT_FALSE(file_identity(dir_ / "absent"));
}

}  // namespace
}  // namespace storage
